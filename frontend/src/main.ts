import './style.css';
import { appMode, getState, onEvent } from './bridge';
import { attachChooser, attachDropHandling } from './chooser';
import { allButtons, button } from './dom';
import {
  applyLanguage, attachLanguagePicker, choosePlatformTexts, fillLanguagePicker, loadLanguage, webViewLanguage,
} from './language';
import { attachLogView } from './logs';
import { runOperation } from './operation';
import { attachPreviewPanel } from './preview';
import { attachSettingsPanel, loadProjectSettings } from './settings';
import { attachServerButtons, renderState, startPoll } from './state';
import { store } from './store';
import { attachUpdateNotice, checkForUpdate } from './update';

/** A page started anew (a reload, say) shows the options of the folder already served. */
async function showFirstState(): Promise<void> {
  renderState(await getState());
  if (store.state.server?.folder) await loadProjectSettings();
}

function startApp(): void {
  // The web view's own menu offers Reload and Back, which throw the page's state away; the
  // page has no menu of its own to offer.
  document.addEventListener('contextmenu', (event) => event.preventDefault());
  button('choose').disabled = false;
  button('quit').disabled = false;
  attachServerButtons();
  attachPreviewPanel();
  onEvent('server:state', renderState);
  onEvent('language:changed', applyLanguage);
  attachDropHandling();
  void runOperation(showFirstState);
  startPoll();
  attachSettingsPanel();
  attachLogView();
  attachChooser();
  attachUpdateNotice();
}

/** Opened without the app: show the page, but nothing can be served from here. */
function startPreview(): void {
  for (const element of allButtons()) element.disabled = true;
  attachDropHandling();
  attachSettingsPanel();
}

async function mountAdvert(): Promise<void> {
  try {
    const { mountPromotion } = await import('./advert/promotion');
    mountPromotion(store.state.language?.language ?? webViewLanguage());
  } catch {
    // The page works without the advert panel.
  }
}

choosePlatformTexts();
fillLanguagePicker();
attachLanguagePicker();
void loadLanguage();
if (appMode) startApp();
else startPreview();
void mountAdvert();
if (appMode) void store.until((state) => state.language !== null).then(checkForUpdate);
