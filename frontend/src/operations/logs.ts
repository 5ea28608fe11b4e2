import { getLogs } from '../bridge';
import { store } from '../store';
import { runOperation } from './run';

export const refreshLogs = () => runOperation(async () => store.update({ logText: await getLogs() }));

/** The panel opened or closed; opened by the user, it shows the log as it is now. An error that
 * hands over its log tail opens it through the store, which this leaves as it is. */
export function showLogs(logsOpen: boolean): void {
  const opening = logsOpen && !store.state.logsOpen;
  store.update({ logsOpen });
  if (opening) void refreshLogs();
}
