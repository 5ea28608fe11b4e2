import { describe, expect, it } from 'vitest';
import { chooserPathText, entryPathFor, pageEntryPath } from './paths';

describe('folder paths', () => {
  it.each([
    ['/srv/shop', '/srv/shop', '/srv/shop'],
    ['/srv/shop', '/srv/shop/public', '/srv/shop  ›  public'],
    ['/srv/shop', '/srv/shop/public/docs', '/srv/shop  ›  public/docs'],
    ['C:\\Sites\\shop', 'C:\\Sites\\shop\\public\\docs', 'C:\\Sites\\shop  ›  public/docs'],
    ['C:\\', 'C:\\public', 'C:\\  ›  public'],
  ])('root %s, folder %s shows %s', (root, folder, shown) => {
    expect(chooserPathText(root, folder)).toBe(shown);
  });

  it('gives a picked page relative to the root with forward slashes', () => {
    expect(pageEntryPath('C:\\Sites\\shop', 'C:\\Sites\\shop\\public\\index.html')).toBe('public/index.html');
    expect(pageEntryPath('/srv/shop', '/srv/shop/about.php')).toBe('about.php');
    expect(pageEntryPath('C:\\', 'C:\\index.html')).toBe('index.html');
  });

  it('starts only page entries with an entry path', () => {
    expect(['index.html', 'TOP.HTM', 'index.php', 'app.py', 'server.js', 'app.js', 'page.shtml'].map(entryPathFor))
      .toEqual(['index.html', 'TOP.HTM', 'index.php', '', '', '', '']);
  });
});
