// Stands in for the front end until it is embedded: reports ready, shows the VPN state
// and the plugin events that arrive.
(function () {
  var api = window.__ORV__;
  var state = document.getElementById('state');
  var log = document.getElementById('events');
  if (!api) {
    state.textContent = 'Not running in the desktop app';
    return;
  }
  function call(plugin, method, options) {
    return api.core.invoke('plugin_call', { plugin: plugin, method: method, options: options || {} });
  }
  api.event.listen('orv://plugin-event', function (e) {
    var p = e.payload || {};
    if (p.plugin === 'Vpn' && p.event === 'state' && p.data && typeof p.data.state === 'string') {
      state.textContent = 'VPN: ' + p.data.state;
    }
    var line = p.plugin + ' ' + p.event + ' ' + JSON.stringify(p.data);
    log.textContent = (line + '\n' + log.textContent).slice(0, 4000);
  });
  document.getElementById('min').onclick = function () { api.window.minimize(); };
  document.getElementById('max').onclick = function () { api.window.toggleMaximize(); };
  document.getElementById('close').onclick = function () { api.window.close(); };
  document.getElementById('bar').addEventListener('mousedown', function (e) {
    if (e.button === 0 && e.target.id === 'bar') api.window.startDragging();
  });
  call('Desktop', 'launchInfo').then(function (info) {
    window.orvLaunchInfo = info;
    if (state.textContent === 'Starting…') state.textContent = 'Orvantide VPN ' + info.version;
  }, function () {}).then(function () {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        call('Desktop', 'ready').catch(function () {});
      });
    });
  });
})();
