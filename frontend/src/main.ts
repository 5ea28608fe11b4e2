import './style.css';
import { appMode, getState, onEvent, onFileDrop } from './bridge';
import { openDropped } from './operations/folders';
import { applyLanguage, loadLanguage, webViewLanguage } from './operations/language';
import { runOperation } from './operations/run';
import { acceptState, startPoll } from './operations/server';
import { loadProjectSettings } from './operations/settings';
import { checkForUpdate } from './operations/update';
import { render } from './render';
import { store } from './store';
import { attachChooser } from './views/chooser';
import { attachDropHandling, renderControls } from './views/controls';
import { attachLanguagePicker, chooseMarkupTexts, fillLanguagePicker } from './views/language';
import { attachLogView } from './views/logs';
import { attachPhonePanel } from './views/phone';
import { attachServerButtons } from './views/server';
import { attachSettingsPanel } from './views/settings';
import { attachUpdateNotice } from './views/update';

/** A page started anew (a reload, say) shows the options of the folder already served. */
async function showFirstState(): Promise<void> {
  acceptState(await getState());
  if (store.state.server?.folder) await loadProjectSettings();
}

function startApp(): void {
  // The web view's own menu offers Reload and Back, which throw the page's state away; the
  // page has no menu of its own to offer.
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  attachServerButtons();
  attachPhonePanel();
  attachLogView();
  attachChooser();
  attachUpdateNotice();
  onEvent('server:state', acceptState);
  onEvent('language:changed', applyLanguage);
  onFileDrop(openDropped);
  void runOperation(showFirstState);
  startPoll();
  void store.until((state) => state.language !== null).then(checkForUpdate);
}

async function mountAdvert(): Promise<void> {
  try {
    const { mountPromotion } = await import('./advert/promotion');
    mountPromotion(store.state.language?.language ?? webViewLanguage());
  } catch {
    // The page works without the advert panel.
  }
}

store.subscribe(render);
chooseMarkupTexts();
fillLanguagePicker();
attachLanguagePicker();
attachDropHandling();
attachSettingsPanel();
void loadLanguage();
// Opened without the app, the page is shown with every control at rest: nothing can be served from here.
if (appMode) startApp();
else renderControls(store.state);
void mountAdvert();
