import { getLogs } from '../bridge';
import { store } from '../store';
import { runOperation } from './run';

export const refreshLogs = () => runOperation(async () => store.update({ logText: await getLogs() }));

export function showLogs(logsOpen: boolean): void {
  store.update({ logsOpen });
}
