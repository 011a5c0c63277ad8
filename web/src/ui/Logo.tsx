import logo from '../assets/app-icon.svg';
import { PRODUCT_NAME } from '../config';

export function Logo({ size = 36 }: { size?: number }) {
  return <img className="orv-logo" src={logo} width={size} height={size} alt={PRODUCT_NAME} draggable={false} />;
}
