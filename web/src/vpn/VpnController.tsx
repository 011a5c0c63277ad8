// Mounted for the whole life of the desktop frame; it follows the engine and fills the
// VPN view record (see vpnView.ts).
export function VpnController() {
  return null;
}
