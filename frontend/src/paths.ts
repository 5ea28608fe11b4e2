// How the page names folders and pages: the App gives full paths in the system's own form.

const pagePattern = /\.(?:html?|php)$/i;

/** The last part of a path, the way the App names a folder in the state. */
export function folderName(path: string): string {
  return path.replace(/(?<=.)[\\/]+$/, '').split(/[\\/]/).at(-1) || path;
}

/** Entries such as app.py or server.js start the project without an entry page. */
export function entryPathFor(entry: string): string {
  return pagePattern.test(entry) ? entry : '';
}

/** A page's path relative to the project root, with "/" as the App expects on every system. */
export function pageEntryPath(root: string, path: string): string {
  return path.slice(root.length).replace(/^[\\/]/, '').replaceAll('\\', '/');
}

/** Where the chooser is: the project root, then the way down from it. */
export function chooserPathText(root: string, folder: string): string {
  const relative = (folder.startsWith(root) ? folder.slice(root.length) : folder).replaceAll('\\', '/');
  return relative ? `${root}  ›  ${relative.replace(/^\//, '')}` : root;
}
