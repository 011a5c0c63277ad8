// The script API object placed in every commanding page before its own code. The native
// side wraps it in a closure that holds __orvKey, which every command carries.
(function () {
  if (window.__ORV__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.orv;
  var listeners = new Map();
  var nextListener = 1;

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the native side is not reachable from this page');
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key: __orvKey });
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + e);
    }
    return channel.postMessage(text).then(function (answer) {
      var r = JSON.parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function listen(event, callback) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), callback: callback });
    return Promise.resolve(function () { listeners.delete(id); });
  }

  function deliver(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        l.callback({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  // A window that is not shown gets no animation frames, yet pages wait for frames before
  // they report ready (which is what shows the window). While the page is hidden, frames
  // come from a timer instead.
  var nativeFrame = window.requestAnimationFrame && window.requestAnimationFrame.bind(window);
  var nativeCancel = window.cancelAnimationFrame && window.cancelAnimationFrame.bind(window);
  if (nativeFrame && nativeCancel) {
    var frames = new Map();
    var nextFrame = 1;
    window.requestAnimationFrame = function (cb) {
      var id = nextFrame++;
      if (document.visibilityState === 'hidden') {
        frames.set(id, { timer: setTimeout(function () {
          frames.delete(id);
          cb(performance.now());
        }, 16) });
      } else {
        frames.set(id, { frame: nativeFrame(function (t) {
          frames.delete(id);
          cb(t);
        }) });
      }
      return id;
    };
    window.cancelAnimationFrame = function (id) {
      var f = frames.get(id);
      if (!f) return;
      frames.delete(id);
      if (f.timer !== undefined) clearTimeout(f.timer);
      else nativeCancel(f.frame);
    };
  }

  function win(cmd) {
    return function () { return invoke('window|' + cmd, {}); };
  }

  Object.defineProperty(window, '__ORV_IPC__', { value: Object.freeze({ event: deliver }) });
  Object.defineProperty(window, '__ORV__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
      window: Object.freeze({
        show: win('show'),
        hide: win('hide'),
        setFocus: win('set_focus'),
        minimize: win('minimize'),
        unminimize: win('unminimize'),
        toggleMaximize: win('toggle_maximize'),
        close: win('close'),
        startDragging: win('start_dragging'),
        isVisible: win('is_visible'),
        isMaximized: win('is_maximized'),
      }),
    }),
  });
})();
