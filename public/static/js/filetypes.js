// File families by name: which icon a row shows and how the viewer opens it.
// The server sniffs the real type when it serves the file; the name is only
// a guess for the icon and the choice of viewer.

const FAMILIES = {
  image: 'png jpg jpeg gif webp svg bmp avif ico',
  audio: 'mp3 wav ogg oga flac m4a aac opus weba',
  video: 'mp4 webm ogv mov m4v mkv',
  pdf: 'pdf',
  archive: 'zip tar gz tgz bz2 xz 7z rar zst',
  sheet: 'csv tsv xls xlsx ods',
  code: 'c h cc cpp hpp cxx js mjs cjs ts tsx jsx py rb go rs java kt swift sh bash zsh ps1 php pl lua sql css scss html htm xml json yml yaml toml ini cfg conf cmake mk diff patch',
  text: 'txt md markdown rst log text nfo tex srt vtt',
};

const byExt = new Map();
for (const [family, exts] of Object.entries(FAMILIES)) {
  for (const x of exts.split(' ')) byExt.set(x, family);
}
// Files known by their whole name rather than an extension.
const TEXT_NAMES = new Set(['readme', 'license', 'copying', 'makefile', 'dockerfile', 'changelog', 'authors', 'todo']);

/** The family of a file name: image, audio, video, pdf, archive, sheet, code, text or file. */
export function fileFamily(name) {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  if (dot <= 0) return TEXT_NAMES.has(lower) ? 'text' : 'file';
  return byExt.get(lower.slice(dot + 1)) || 'file';
}

/** How the viewer shows a family: image, text, pdf, audio, video, or null to download. */
export function viewerKind(name) {
  const f = fileFamily(name);
  if (f === 'code' || f === 'text' || f === 'sheet') {
    // Spreadsheets in binary formats are not text.
    return /\.(xls|xlsx|ods)$/i.test(name) ? null : 'text';
  }
  return ['image', 'pdf', 'audio', 'video'].includes(f) ? f : null;
}

export function iconFor(entry) {
  return entry.isDir ? 'folder' : fileFamily(entry.name);
}
