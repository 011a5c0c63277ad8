// Sends links meant for another window to the system opener instead of a new web view.
(function () {
  var api = window.__ORV__;
  if (!api) return;
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var u;
    try { u = new URL(a.href, location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(u.protocol) < 0) return;
    e.preventDefault();
    api.core.invoke('plugin:opener|open_url', { url: u.href }).catch(function (err) {
      console.error(err);
    });
  }, true);
})();
