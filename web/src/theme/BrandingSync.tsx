// Mounted with the desktop frame; keeps the palette and the allowed themes in step with the account service.
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { AccountApi } from '../api/client';
import { applyBrandingColors, type BrandingColors } from './branding';
import { enabledThemes, setEnabledThemes, useThemeStore, type EnabledThemes, type Theme } from './themeStore';

export function BrandingSync() {
  const colors = useQuery({
    queryKey: ['theme-colors'],
    queryFn: () => AccountApi.get<Partial<BrandingColors>>('/cabinet/branding/colors'),
    staleTime: 5 * 60 * 1000,
    refetchOnWindowFocus: false,
    retry: 1,
  });
  const themes = useQuery({
    queryKey: ['enabled-themes'],
    queryFn: () => AccountApi.get<EnabledThemes>('/cabinet/branding/themes'),
    retry: 1,
  });
  useEffect(() => {
    if (colors.data) applyBrandingColors(colors.data);
  }, [colors.data]);
  useEffect(() => {
    if (themes.data) setEnabledThemes(themes.data);
  }, [themes.data]);
  useEffect(() => {
    const on = (e: Event) => {
      const theme = (e as CustomEvent<Theme>).detail;
      if (theme && !enabledThemes()[theme]) useThemeStore.getState().reapply();
    };
    window.addEventListener('themeChanged', on);
    return () => window.removeEventListener('themeChanged', on);
  }, []);
  return null;
}
