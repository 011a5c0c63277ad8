// Automatic against fixed server choice is also kept in the engine's settings document
// (behavior.autoFastestServer), so it survives on the engine's side and in the settings page.
import { useSettings } from '../settings/settingsStore';

/** Stores the pick's automatic flag when the settings say otherwise. */
export async function saveAutoFastest(auto: boolean): Promise<void> {
  // A save sends the whole document: never send one the page has not read from the engine,
  // or the user's other settings would be replaced by the defaults.
  if (!useSettings.getState().loaded || useSettings.getState().error) await useSettings.getState().load();
  const s = useSettings.getState();
  if (s.error || s.settings.behavior.autoFastestServer === auto) return;
  await s.patch((d) => {
    d.behavior.autoFastestServer = auto;
  });
}
