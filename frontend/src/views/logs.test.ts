import { describe, expect, it } from 'vitest';
import en from '../locales/en.json';
import { explainLogLine, renderLog } from './logs';

describe('explainLogLine', () => {
  it.each([
    ['[core:error] AH00124: Request exceeded the limit of 10 internal redirects', 'logHelp.loop'],
    ['request exceeded the limit of 10 INTERNAL REDIRECTS due to probable configuration error', 'logHelp.loop'],
    [".htaccess: Invalid command 'RewriteEngin', perhaps misspelled", 'logHelp.config'],
    ['Syntax error on line 3 of /srv/site/.htaccess:', 'logHelp.config'],
    ['Options not allowed here', 'logHelp.config'],
    ['RewriteCond: requires at least two arguments', 'logHelp.config'],
    ['PHP Parse error:  syntax error, unexpected token "}"', 'logHelp.phpParse'],
    ['PHP Fatal error:  Uncaught Error: Call to undefined function', 'logHelp.phpFatal'],
    ['PHP Deprecated:  Creation of dynamic property', 'logHelp.phpWarning'],
    ["ModuleNotFoundError: No module named 'flask'", 'logHelp.pythonModule'],
    ["Error: Cannot find module 'express'", 'logHelp.nodeModule'],
    ['Error: listen EADDRINUSE: address already in use :::3000', 'logHelp.port'],
    ['AH01630: client denied by server configuration: /srv/site/private', 'logHelp.denied'],
    ['(13)Permission denied: AH00035: access to / denied', 'logHelp.permission'],
    ["python: can't open file 'app.py': [Errno 2] No such file or directory", 'logHelp.missing'],
    ['AH00489: Apache/2.4.62 configured -- resuming normal operations', 'logHelp.started'],
    ['[mpm_winnt:notice] [pid 1:tid 2] AH00422: Parent: Received shutdown signal -- Shutting down the server.', 'logHelp.stopped'],
    ['[mpm_prefork:notice] [pid 4242] AH00169: caught SIGTERM, shutting down', 'logHelp.stopped'],
    ['[mpm_event:notice] [pid 7:tid 7] AH00492: caught SIGWINCH, shutting down gracefully', 'logHelp.stopped'],
  ])('%s', (line, key) => {
    expect(explainLogLine(line)).toBe(key);
  });

  it('takes the first matching row and ignores unknown lines', () => {
    expect(explainLogLine('AH00072: make_sock: could not bind; Permission denied')).toBe('logHelp.port');
    expect(explainLogLine('PHP Warning: include(): Failed opening; No such file or directory')).toBe('logHelp.phpWarning');
    expect(explainLogLine('GET /index.html 200')).toBeNull();
    expect(explainLogLine('requires arguments')).toBeNull();
  });
});

describe('renderLog', () => {
  it('keeps the lines and their breaks and adds explanations under known lines', () => {
    document.body.innerHTML = '<pre id="log-output"></pre>';
    renderLog('first\r\nPHP Parse error: x\n\nlast');
    const output = document.getElementById('log-output')!;
    expect(output.textContent).toBe(`first\nPHP Parse error: x\n(${en['logHelp.phpParse']})\n\nlast`);
    expect([...output.children].map((element) => element.className)).toEqual(
      ['log-original', 'log-original', 'log-explanation', 'log-original', 'log-original']);
  });
});
