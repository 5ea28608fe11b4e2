import { button, byId } from '../dom';
import { translate } from '../i18n';
import { refreshLogs, showLogs } from '../operations/logs';
import type { PageState } from '../store';

// Known error lines of Apache, PHP, Python and Node.js, with the explanation the user reads
// under them. The first matching row wins, so the more specific causes come first. Apache on
// Linux stops on signals where its Windows build gets a shutdown event; both say so in a row.
const explanations: ReadonlyArray<[RegExp, string]> = [
  [/AH00124|Request exceeded the limit of \d+ internal redirects/i, 'logHelp.loop'],
  [/Invalid command ['"]|Syntax error on line \d+|not allowed here|Invalid (?:RewriteRule|RewriteCond|ProxyPass)|requires (?:one|two|at least(?: \w+)?) arguments/i, 'logHelp.config'],
  [/PHP Parse error:|PHP syntax error:|ParseError:|syntax error, unexpected/i, 'logHelp.phpParse'],
  [/PHP Fatal error:|Fatal error: Uncaught/i, 'logHelp.phpFatal'],
  [/PHP Warning:|PHP Notice:|PHP Deprecated:/i, 'logHelp.phpWarning'],
  [/ModuleNotFoundError:|ImportError: No module named/i, 'logHelp.pythonModule'],
  [/Error: Cannot find (?:module|package)|ERR_MODULE_NOT_FOUND|MODULE_NOT_FOUND/i, 'logHelp.nodeModule'],
  [/AH00072|EADDRINUSE|Address already in use|Only one usage of each socket address/i, 'logHelp.port'],
  [/AH01630|AH01797|client denied by server configuration/i, 'logHelp.denied'],
  [/AH00035|Permission denied|Access is denied/i, 'logHelp.permission'],
  [/File not found|No such file or directory|The system cannot find the (?:file|path) specified/i, 'logHelp.missing'],
  [/AH00455|configured -- resuming normal operations/i, 'logHelp.started'],
  [/AH00422|Parent: Received shutdown signal|caught SIG(?:TERM|WINCH), shutting down/i, 'logHelp.stopped'],
];

/** The key of the explanation for a log line, or null when the line is not a known one. */
export function explainLogLine(line: string): string | null {
  return explanations.find(([pattern]) => pattern.test(line))?.[1] ?? null;
}

export function renderLog(text: string): void {
  const parts: Node[] = [];
  text.split(/\r?\n/).forEach((line, index) => {
    if (index > 0) parts.push(document.createTextNode('\n'));
    parts.push(span('log-original', line));
    const key = explainLogLine(line);
    if (key) parts.push(span('log-explanation', `\n(${translate(key)})`));
  });
  byId('log-output').replaceChildren(...parts);
}

function span(className: string, text: string): HTMLSpanElement {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = text;
  return element;
}

export function renderLogText({ logText }: PageState): void {
  renderLog(logText);
}

function panel(): HTMLDetailsElement {
  return byId<HTMLDetailsElement>('server-logs');
}

export function renderLogsPanel({ logsOpen }: PageState): void {
  panel().open = logsOpen;
}

export function attachLogView(): void {
  button('refresh-logs').addEventListener('click', () => void refreshLogs());
  // The user opens and closes the panel too; an error that hands over a log opens it again.
  panel().addEventListener('toggle', () => showLogs(panel().open));
}
