// Helpers for tests of the real program in a real window: a script of polled steps on the
// program's own main loop, and JavaScript evaluation in a window's page.
// Main loop only; the Program must outlive both.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/lib/program.h"

namespace orv::shell {

// Runs steps one after another on the program's own main loop; each step is polled until
// it reports done. Fails the test and quits the program when the whole script overruns.
class Script {
 public:
  using Step = std::function<bool()>;
  Script(Program& p, int limit_ms) : p_(p) {
    deadline_ = g_get_monotonic_time() + static_cast<gint64>(limit_ms) * 1000;
  }
  void add(std::string name, Step s) { steps_.emplace_back(std::move(name), std::move(s)); }
  void start() { g_timeout_add(50, &Script::tick, this); }
  bool finished() const { return next_ == steps_.size(); }
  // Starts the steps and runs the program to its end, as started from a desktop entry or
  // (hidden) at log-in; returns its exit code, its error text in *err.
  int run_program(bool hidden, std::string* err) {
    start();
    char arg0[] = "orvantide-vpn";
    char arg1[] = "--hidden";
    char* argv[] = {arg0, hidden ? arg1 : nullptr, nullptr};
    int rc = p_.run(hidden ? 2 : 1, argv, err);
    EXPECT_TRUE(finished()) << "stopped at: " << stuck_at();
    return rc;
  }
  std::string stuck_at() const { return next_ < steps_.size() ? steps_[next_].first : ""; }

 private:
  static gboolean tick(gpointer self) {
    auto* s = static_cast<Script*>(self);
    while (s->next_ < s->steps_.size() && s->steps_[s->next_].second()) ++s->next_;
    if (s->next_ == s->steps_.size()) return G_SOURCE_REMOVE;
    if (g_get_monotonic_time() > s->deadline_) {
      ADD_FAILURE() << "timed out at step: " << s->steps_[s->next_].first;
      s->p_.app().exit(3);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  Program& p_;
  gint64 deadline_;
  std::vector<std::pair<std::string, Step>> steps_;
  size_t next_ = 0;
};

// Evaluates JavaScript in the main window; steps built from it poll until they hold.
class Page {
 public:
  explicit Page(Program& p, std::string label = "main") : p_(p), label_(std::move(label)) {}
  WebKitWebView* view() {
    fw::Window* w = p_.app().window(label_);
    return w ? w->view() : nullptr;
  }
  // A step that evaluates js (an expression) until check(result) holds.
  Script::Step until(std::string js, std::function<bool(const Json&)> check) {
    auto st = std::make_shared<State>();
    return [this, st, js, check]() {
      if (st->busy) return false;
      if (st->have && check(st->result)) return true;
      st->have = false;
      if (!view()) return false;
      st->busy = true;
      eval(js, [st](Json j) {
        st->busy = false;
        st->have = true;
        st->result = std::move(j);
      });
      return false;
    };
  }
  // A step that starts js and does not wait for it (the program may end meanwhile).
  Script::Step fire(std::string js) {
    return [this, js]() {
      if (!view()) return false;
      webkit_web_view_evaluate_javascript(view(), js.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return true;
    };
  }
  // A step that runs js once.
  Script::Step run(std::string js) {
    return until("(function(){" + js + "})(), true", [](const Json& j) { return j == true; });
  }
  void eval(const std::string& js, std::function<void(Json)> cb) {
    auto* holder = new std::function<void(Json)>(std::move(cb));
    webkit_web_view_evaluate_javascript(
        view(), js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(Json)>> f(static_cast<std::function<void(Json)>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          Json j = "__error__";
          if (v) {
            gchar* text = jsc_value_to_json(v, 0);
            j = text ? Json::parse(text, nullptr, false) : Json();
            g_free(text);
            g_object_unref(v);
          } else {
            g_error_free(err);
          }
          (*f)(j);
        },
        holder);
  }

 private:
  struct State {
    bool busy = false, have = false;
    Json result;
  };
  Program& p_;
  std::string label_;
};

inline std::string scratch() {
  const char* t = getenv("ORV_TEST_TMP");
  std::string base = t ? t : "/tmp";
  char tmpl[512];
  snprintf(tmpl, sizeof tmpl, "%s/window-test.XXXXXX", base.c_str());
  return mkdtemp(tmpl);
}

inline ProgramConfig config(const std::string& dir, std::vector<std::string>* opened) {
  ProgramConfig cfg;
  cfg.engine.socket_path = dir + "/orvd.sock";
  cfg.engine.exe_dir = dir;  // no engine program here: nothing to install
  cfg.engine.version = kVersion;
  cfg.opener = [opened](const std::string& url) {
    opened->push_back(url);
    return fw::Status::Ok();
  };
  return cfg;
}

}  // namespace orv::shell
