import type { PageState } from './store';
import { renderChooserDialog, renderChooserListing, renderChooserSelection } from './views/chooser';
import { renderDevices } from './views/devices';
import { renderControls, renderDropZone, renderEnded, renderError } from './views/controls';
import { renderLanguage, renderLanguagePicker } from './views/language';
import { renderLogsPanel, renderLogText } from './views/logs';
import { renderPhoneChecks, renderPhonePanel } from './views/phone';
import { renderDiagnostics, renderPreview, renderServer } from './views/server';
import {
  renderApplyButton, renderLiveReload, renderMappings, renderPhpHtml, renderRuntimeMode, renderSinglePageApp,
} from './views/settings';
import { renderUpdate, renderUpdateDialog } from './views/update';

interface View {
  /** The parts of the state the view shows; it renders again when one of them changes. */
  reads: (keyof PageState)[];
  render(state: PageState): void;
}

// The order matters where views write to the same elements: the markup's own texts come before
// the views that write over them, the lock on every button before the views that keep some of
// them locked, and a chooser listing before the dialog that focuses it and the marks on it.
const views: View[] = [
  { reads: ['language'], render: renderLanguage },
  { reads: ['language', 'languageChoice', 'busy'], render: renderLanguagePicker },
  { reads: ['busy'], render: renderControls },
  { reads: ['dragging'], render: renderDropZone },
  { reads: ['server', 'starting', 'copied', 'language'], render: renderServer },
  { reads: ['ended', 'server', 'starting', 'copied', 'language'], render: renderEnded },
  { reads: ['server', 'language'], render: renderPreview },
  { reads: ['server', 'language'], render: renderDiagnostics },
  { reads: ['server', 'phoneUrl', 'language'], render: renderPhonePanel },
  { reads: ['phoneChecks', 'phoneUrl', 'language'], render: renderPhoneChecks },
  { reads: ['server', 'language'], render: renderDevices },
  { reads: ['error', 'language'], render: renderError },
  { reads: ['runtimeMode', 'appliedMode', 'server', 'language'], render: renderRuntimeMode },
  { reads: ['phpHtml'], render: renderPhpHtml },
  { reads: ['singlePageApp'], render: renderSinglePageApp },
  { reads: ['liveReload'], render: renderLiveReload },
  { reads: ['mappings'], render: renderMappings },
  { reads: ['busy', 'server'], render: renderApplyButton },
  { reads: ['logText', 'language'], render: renderLogText },
  { reads: ['logsOpen'], render: renderLogsPanel },
  { reads: ['chooserListing', 'chooserTrail', 'chooserRoot'], render: renderChooserListing },
  { reads: ['chooserOpen', 'chooserListing'], render: renderChooserDialog },
  { reads: ['chooserSelected', 'chooserListing', 'busy'], render: renderChooserSelection },
  { reads: ['update'], render: renderUpdate },
  { reads: ['updateOpen'], render: renderUpdateDialog },
];

/** Renders the views that show a part of the state that changed since `previous`. */
export function render(state: PageState, previous: PageState): void {
  for (const view of views) {
    if (view.reads.some((key) => state[key] !== previous[key])) view.render(state);
  }
}
