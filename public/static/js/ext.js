// Extension points for modules that add to the client without editing it:
// an action on each row of the listing, a view of its own with an entry in
// the top bar, and a plain button (or element) in the top bar. A module registers once, when it is imported (one
// marked import line in app.js), before the first listing is drawn.
//
//   registerRowAction({
//     id: 'share',                       // unique; also the data-act of its button
//     label: (name, entry) => `Share ${name}`,   // accessible name, per row
//     icon: 'share',                     // a name from util.js's ICONS (or addIcons)
//     title: 'Share',                    // the tooltip and the phone menu's text
//     when: (entry) => true,             // optional: shown only for such entries
//     onActivate: (entry, ctx) => {},    // ctx: {dir, path, refresh(), toast()}
//   });
//
//   registerView({
//     id: 'shares',                      // the view's hash is "#shares"
//     label: 'Shares',                   // its heading and menu entry
//     icon: 'share',
//     render: (container, ctx) => {},    // fills container; may return a cleanup function
//   });
//
//   registerMenuEntry({
//     id: 'apppasswords',
//     label: 'App passwords', icon: 'key',   // a button in the top bar ...
//     onActivate: () => {},                  // ... that does this when pressed,
//     render: () => element,                 // or, instead, the element to show
//   });
//
// Folders keep hashes that start with "/", so a view's id never clashes with one.

const rowActions = [];
const views = new Map();
const menuEntries = [];
const listeners = new Set();

/** Called after each registration, so that a late one still shows at once. */
export function onRegister(fn) {
  listeners.add(fn);
}

function changed() {
  for (const fn of listeners) fn();
}

/** Adds an action to every row (or those `when` accepts); throws on a repeated id. */
export function registerRowAction(action) {
  if (!action?.id || typeof action.onActivate !== 'function') throw new Error('a row action needs an id and onActivate');
  if (rowActions.some((a) => a.id === action.id)) throw new Error(`row action "${action.id}" is registered twice`);
  rowActions.push({ icon: 'file', title: action.id, label: (name) => `${action.title || action.id} ${name}`, ...action });
  changed();
}

/** Adds a view with a menu entry in the top bar; throws on a repeated id. */
export function registerView(view) {
  if (!view?.id || typeof view.render !== 'function') throw new Error('a view needs an id and render');
  if (!/^[a-z][a-z0-9-]*$/.test(view.id)) throw new Error(`view id "${view.id}" must be lower-case letters, digits and "-"`);
  if (views.has(view.id)) throw new Error(`view "${view.id}" is registered twice`);
  views.set(view.id, { label: view.id, icon: 'file', ...view });
  changed();
}

/** Adds a button (or an element of the module's own) to the top bar; throws on a repeated id. */
export function registerMenuEntry(entry) {
  if (!entry?.id || (typeof entry.render !== 'function' && typeof entry.onActivate !== 'function')) {
    throw new Error('a menu entry needs an id and render or onActivate');
  }
  if (menuEntries.some((m) => m.id === entry.id)) throw new Error(`menu entry "${entry.id}" is registered twice`);
  menuEntries.push({ label: entry.id, icon: 'file', ...entry });
  changed();
}

export function allMenuEntries() {
  return menuEntries;
}

export function extraRowActions(entry) {
  return rowActions.filter((a) => !a.when || a.when(entry));
}

export function allRowActions() {
  return rowActions;
}

export function getView(id) {
  return views.get(id) || null;
}

export function allViews() {
  return [...views.values()];
}
