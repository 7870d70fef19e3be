// The server's JSON API. Every failure becomes an ApiError whose message is
// the server's own {"error"} text, so the views can show it as it is.

export class ApiError extends Error {
  constructor(message, status, { network = false } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.network = network;
  }
}

let unauthorizedHandler = () => {};
/** Called with the error when the session is no longer accepted. */
export function onUnauthorized(fn) { unauthorizedHandler = fn; }
/** For requests made without request(): says that the session is no longer accepted. */
export function reportUnauthorized(err) { unauthorizedHandler(err); }

// Every URL is relative to where the client was loaded from (this file is
// static/js/api.js below it), so that a proxy may serve the server under a
// sub-path such as /files/: "/v1/..." here means the server's /v1/.
const BASE = new URL('../../', import.meta.url);
/** The URL of a server path ("/v1/...") as seen from the page. */
export function apiUrl(path) {
  const u = new URL(String(path).replace(/^\/+/, ''), BASE);
  return u.pathname + u.search;
}

function q(params) {
  return new URLSearchParams(params).toString();
}

/** One API call; modules with routes of their own call it too. */
export async function request(method, url, { json, signal, authRedirect = true } = {}) {
  const init = { method, credentials: 'same-origin', cache: 'no-store', signal, headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  let text;
  try {
    res = await fetch(apiUrl(url), init);
    text = await res.text();
  } catch (e) {
    if (e?.name === 'AbortError') throw e;
    throw new ApiError(`the server could not be reached (${e?.message || 'network error'})`, 0, { network: true });
  }
  let body = null;
  if (text) {
    try { body = JSON.parse(text); } catch { body = null; }
  }
  if (res.ok) return body ?? {};
  let message;
  if (body && typeof body.error === 'string' && body.error) message = body.error;
  else if (res.status === 304) message = 'already exists';
  else if (text.trim()) message = text.trim();
  else message = `the server answered ${res.status} ${res.statusText || ''}`.trim();
  const err = new ApiError(message, res.status);
  if (res.status === 401 && authRedirect) unauthorizedHandler(err);
  throw err;
}

export const api = {
  login: (user, pwd) => request('POST', '/v1/users/login', { json: { user, pwd }, authRedirect: false }),
  logout: () => request('POST', '/v1/users/logout', { authRedirect: false }),
  isAuthed: () => request('GET', '/v1/users/isauthed', { authRedirect: false }),
  setPwd: (oldPwd, newPwd) => request('PATCH', '/v1/users/pwd', { json: { oldPwd, newPwd }, authRedirect: false }),

  list: (dp) => request('GET', `/v1/fs/dirs?${q({ dp })}`),
  mkdir: (path) => request('POST', '/v1/fs/dirs', { json: { path } }),
  metadata: (fp) => request('GET', `/v1/fs/metadata?${q({ fp })}`),
  move: (oldPath, newPath) => request('PATCH', '/v1/fs/files/move', { json: { oldPath, newPath } }),
  remove: (fp) => request('DELETE', `/v1/fs/files?${q({ fp })}`),
  downloadUrl: (fp) => apiUrl(`/v1/fs/files?${q({ fp })}`),

  createUpload: (path, fileSize, signal) => request('POST', '/v1/fs/files', { json: { path, fileSize }, signal }),
  uploadChunk: (path, content, offset, signal) => request('PATCH', '/v1/fs/files/chunks', { json: { path, content, offset }, signal }),
  uploadStatus: (fp, signal) => request('GET', `/v1/fs/files/chunks?${q({ fp })}`, { signal }),
  listUploadings: () => request('GET', '/v1/fs/uploadings'),
  deleteUploading: (fp) => request('DELETE', `/v1/fs/uploadings?${q({ fp })}`),
};
