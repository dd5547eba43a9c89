// The page bridge at text level: how calls are read, which pages count as
// ours, which links go to the system opener, and the two scripts the shell
// hands to pages (the injected interface and event delivery), run here in a
// real JavaScript engine against a stand-in page.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/bridge_script.hpp"

namespace {

using shell::gtk::is_own_page;
using shell::gtk::kOwnBase;
using shell::gtk::may_open_externally;
using shell::gtk::parse_page_call;

TEST(PageCall, WellFormedCallsAreRead) {
  struct Case {
    const char* text;
    const char* cmd;
    const char* args;
  };
  const Case cases[] = {
      {R"({"cmd":"get_settings","args":{}})", "get_settings", "{}"},
      {R"({"cmd":"delete_dictation","args":{"at":17}})", "delete_dictation", R"({"at":17})"},
      {R"({"cmd":"check_update"})", "check_update", "{}"},
      {R"({"cmd":"check_update","args":null})", "check_update", "{}"},
      {R"({"args":{"x":[1,2]},"cmd":"a","extra":true})", "a", R"({"x":[1,2]})"},
      // Not an object: passed on, so the command answers with its own text.
      {R"({"cmd":"save_settings","args":[1]})", "save_settings", "[1]"},
      {R"({"cmd":""})", "", "{}"},
      {" {\"cmd\":\"\\u00e9t\\u00e9\"} ", "\xc3\xa9t\xc3\xa9", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_page_call(c.text);
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->cmd, c.cmd);
    // args is compared as parsed JSON, so spacing and member order in the expected text do not
    // matter.
    EXPECT_EQ(call->args, nlohmann::json::parse(c.args));
  }
}

TEST(PageCall, MalformedCallsAreRefusedWithAReason) {
  // Refused in turn: empty text, JSON that is not an object, no cmd, a cmd that is not a string,
  // text after the object, cmd given twice, and an unclosed object.
  const char* cases[] = {
      "",
      "null",
      "[]",
      "\"get_settings\"",
      "{}",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"cmd":"a"} trailing)",
      R"({"cmd":"a","cmd":"b"})",
      "{\"cmd\":\"a\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto call = parse_page_call(text);
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().message.starts_with("The call could not be read")) << call.error().message;
  }
}

TEST(OwnPages, OnlyPagesBelowTheBaseAreOurs) {
  const std::pair<const char*, bool> cases[] = {
      {"quillora://localhost/index.html", true},
      {"quillora://localhost/overlay.html", true},
      {"quillora://localhost/index.html?x=1#top", true},
      {"quillora://localhost/", true},
      {"quillora://localhost", false},
      {"quillora://localhost.example.com/index.html", false},
      {"quillora://localhost@example.com/index.html", false},
      {"quillora://localhost:8080/index.html", false},
      {"quillora://other/index.html", false},
      {"QUILLORA://localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"http://127.0.0.1:1420/index.html", false},
      {"https://example.com/quillora://localhost/", false},
      {"about:blank", false},
      {"data:text/html,<p>quillora://localhost/</p>", false},
      {"blob:quillora://localhost/0f5c", false},
      {"file:///tmp/index.html", false},
      {"", false},
  };
  // The URI must start with the base, including its final slash, compared case-sensitively. That
  // rules out the bare host, other hosts, user or port parts, other schemes, and URIs that contain
  // the base only further along.
  for (const auto& [uri, ours] : cases) EXPECT_EQ(is_own_page(uri, kOwnBase), ours) << uri;

  // A development build's pages come from its server instead.
  EXPECT_TRUE(is_own_page("http://127.0.0.1:1420/index.html", "http://127.0.0.1:1420/"));
  // 14200 begins with the same digits as 1420 but fails once the base's slash is reached.
  EXPECT_FALSE(is_own_page("http://127.0.0.1:14200/index.html", "http://127.0.0.1:1420/"));
  EXPECT_FALSE(is_own_page("quillora://localhost/index.html", "http://127.0.0.1:1420/"));
  // A base that is not a folder matches nothing.
  EXPECT_FALSE(is_own_page("quillora://localhost/index.html", "quillora://localhost"));
  EXPECT_FALSE(is_own_page("anything", ""));
}

TEST(ExternalLinks, OnlyWebMailAndPhoneGoToTheOpener) {
  // The scheme is matched without regard to case and must be http, https, mailto or tel followed
  // by more text; httpx and a bare https: are refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/help", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:help@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://example.com", false},
      {"quillora://localhost/index.html", false},
      {"smb://server/share", false},
      {"httpx://example.com", false},
      {"https:", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(may_open_externally(uri), allowed) << uri;
}

TEST(WindowRequests, OnlyTheTwoRequestsAreKnown) {
  EXPECT_EQ(shell::gtk::parse_window_request("drag").value(), shell::gtk::WindowRequest::StartDrag);
  EXPECT_EQ(shell::gtk::parse_window_request("toggle_maximize").value(), shell::gtk::WindowRequest::ToggleMaximize);
  // Names must match exactly; a different case or a trailing space is refused.
  for (const char* bad : {"", "Drag", "close", "set_always_on_top", "drag "}) {
    EXPECT_FALSE(shell::gtk::parse_window_request(bad)) << bad;
  }
}

// ---- the page side, in JavaScriptCore ----

// A stand-in page: the message handlers record what is posted and answer
// like the native side (JSON text, or a rejection with an Error), a document
// that keeps its listeners, and elements that know `closest`.
constexpr const char* kStandInPage = R"js(
var window = globalThis;
var posted = [];
var windowRequests = [];
window.webkit = { messageHandlers: {
  quillora: { postMessage: function (body) {
    posted.push(body);
    var call = JSON.parse(body);
    if (call.cmd === 'fails') return Promise.reject(new Error('Quillora is already up to date.'));
    return Promise.resolve(JSON.stringify({ echo: call }));
  } },
  quillora_window: { postMessage: function (m) { windowRequests.push(m); } }
} };
var console = { errors: [], error: function (e) { this.errors.push(String(e)); } };
var documentListeners = [];
var document = { addEventListener: function (type, fn) { documentListeners.push({ type: type, fn: fn }); } };
function Element() {}
function El(tag, attrs, parent) { this.tag = tag; this.attrs = attrs || {}; this.parent = parent || null; }
El.prototype = Object.create(Element.prototype);
El.prototype.matches = function (selector) {
  var self = this;
  return selector.split(',').some(function (s) {
    s = s.trim();
    if (s[0] === '[') return Object.prototype.hasOwnProperty.call(self.attrs, s.slice(1, -1));
    return s === self.tag;
  });
};
El.prototype.closest = function (selector) {
  for (var e = this; e; e = e.parent) if (e.matches(selector)) return e;
  return null;
};
El.prototype.contains = function (other) {
  for (var e = other; e; e = e.parent) if (e === this) return true;
  return false;
};
function press(target, button, detail) {
  documentListeners.forEach(function (l) {
    if (l.type === 'mousedown') l.fn({ target: target, button: button, detail: detail, preventDefault: function () {} });
  });
}
)js";

// Each test gets a fresh JavaScriptCore context holding the page script above and then the bridge
// script, so listeners and posted calls never carry over between tests.
class PageScript : public testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    // The page objects come first because the bridge script looks for the message handlers when it
    // runs; the last test shows it defines nothing without them.
    run(kStandInPage);
    run(std::string(shell::gtk::bridge_script()));
  }
  void TearDown() override { g_object_unref(context_); }

  // Runs script and gives its value as JSON text ("undefined" for none).
  std::string run(const std::string& code) {
    // code.size() gives the length explicitly instead of having the code read up to a NUL.
    JSCValue* v = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    // An exception becomes a test failure with the script attached, and is cleared so it is not
    // reported again by the next run.
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script failed: " << jsc_exception_get_message(e) << "\n" << code;
      jsc_context_clear_exception(context_);
    }
    std::string out = "undefined";
    if (v && !jsc_value_is_undefined(v)) {
      // An indent of 0 gives compact JSON, the form the expected strings below are written in.
      char* json = jsc_value_to_json(v, 0);
      if (json) out = json;
      g_free(json);
    }
    if (v) g_object_unref(v);
    return out;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(PageScript, InvokeSendsTheCallAsJsonAndResolvesWithTheParsedAnswer) {
  // The second call passes no args; the posted text shows it sent as {}.
  run("var results = [];"
      "__QUILLORA__.invoke('delete_dictation', { at: 17 }).then(function (v) { results.push(v); });"
      "__QUILLORA__.invoke('check_update').then(function (v) { results.push(v); });");
  // Each call is posted as one JSON text with cmd first and then args.
  EXPECT_EQ(run("posted"), R"(["{\"cmd\":\"delete_dictation\",\"args\":{\"at\":17}}","{\"cmd\":\"check_update\",\"args\":{}}"])");
  // The page handler answers with JSON text and each promise resolves with the parsed object; the
  // then callbacks have run by the time of this next evaluation.
  EXPECT_EQ(run("results"),
            R"([{"echo":{"cmd":"delete_dictation","args":{"at":17}}},{"echo":{"cmd":"check_update","args":{}}}])");
}

TEST_F(PageScript, AFailedCallRejectsWithTheNativeText) {
  run("var failure = null; __QUILLORA__.invoke('fails', {}).catch(function (e) { failure = e.message; });");
  // The page handler rejects the cmd fails with an Error, and its message reaches the caller
  // unchanged.
  EXPECT_EQ(run("failure"), "\"Quillora is already up to date.\"");
}

TEST_F(PageScript, ArgumentsThatCannotBeSentRejectWithoutPosting) {
  run("var cyclic = {}; cyclic.self = cyclic; var failure = null;"
      "__QUILLORA__.invoke('save_settings', cyclic).catch(function (e) { failure = e.message; });");
  EXPECT_EQ(run("posted.length"), "0");
  EXPECT_NE(run("failure"), "null");
}

TEST_F(PageScript, ListenersGetEveryEventUntilRemoved) {
  // listen resolves with a function that stops that one registration; a is registered twice, and
  // one listener always throws.
  run(R"js(
    var got = [];
    var a = function (p) { got.push(['a', p]); };
    var stopFirst = null;
    __QUILLORA__.listen('history-changed', a).then(function (stop) { stopFirst = stop; });
    __QUILLORA__.listen('history-changed', a);
    __QUILLORA__.listen('history-changed', function () { throw new Error('page bug'); });
    __QUILLORA__.listen('level', function (p) { got.push(['level', p]); });
  )js");
  run("__QUILLORA__.dispatch('history-changed', null); __QUILLORA__.dispatch('level', 0.25);"
      "__QUILLORA__.dispatch('nobody-listens', 1);");
  // The same function registered twice runs twice; a throwing handler does
  // not keep the others from running.
  EXPECT_EQ(run("got"), R"([["a",null],["a",null],["level",0.25]])");
  // The throwing listener is reported exactly once through console.error.
  EXPECT_EQ(run("console.errors.length"), "1");
  // Stopping the first registration of a leaves its second one, so exactly one entry remains.
  run("stopFirst(); got = []; __QUILLORA__.dispatch('history-changed', null);");
  EXPECT_EQ(run("got"), R"([["a",null]])");
}

TEST_F(PageScript, TheInterfaceCannotBeReplacedOrDefinedTwice) {
  // Assigning, deleting and overwriting a member are each tried; the try covers the case where
  // overwriting a member throws.
  run("var before = __QUILLORA__; window.__QUILLORA__ = {}; delete window.__QUILLORA__;"
      "try { __QUILLORA__.invoke = null; } catch (e) {}");
  EXPECT_EQ(run("__QUILLORA__ === before"), "true");
  EXPECT_EQ(run("typeof __QUILLORA__.invoke"), "\"function\"");
  EXPECT_EQ(run("Object.isFrozen(__QUILLORA__)"), "true");
  // Running the bridge script again must keep the first object and must not add a second mousedown
  // listener.
  run(std::string(shell::gtk::bridge_script()));
  EXPECT_EQ(run("__QUILLORA__ === before"), "true");
  EXPECT_EQ(run("documentListeners.length"), "1");
}

TEST_F(PageScript, EventScriptsDeliverThePayloadUnchanged) {
  run("var got = []; __QUILLORA__.listen('hud', function (p) { got.push(p); });"
      "__QUILLORA__.listen('we\"ird</script>', function (p) { got.push(p); });");
  // Payloads include a closing script tag and U+2028, which older JavaScript did not allow raw
  // inside strings. Quotes and backslashes, multi-byte UTF-8, an object, and an array holding null
  // are covered too.
  const nlohmann::json payloads[] = {
      nullptr,
      true,
      0.125,
      "</script><script>alert(1)</script>",
      "line\u2028separator and \"quotes\" and \\",
      "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xa4",
      nlohmann::json::parse(R"({"state":"error","message":"Didn't catch that"})"),
      nlohmann::json::array({1, "two", nullptr}),
  };
  for (const auto& p : payloads) {
    run("got = [];");
    run(shell::gtk::dispatch_script("hud", p));
    // Comparing parsed JSON checks that the value arrived exactly, not just text that looks alike.
    EXPECT_EQ(nlohmann::json::parse(run("got")), nlohmann::json::array({p})) << p.dump();
  }
  run("got = [];");
  // The event name itself holds a quote and a closing script tag, and it must still reach its
  // listener.
  run(shell::gtk::dispatch_script("we\"ird</script>", 7));
  EXPECT_EQ(run("got"), "[7]");

  // Members reach the page in the order the emitter gave them.
  run("got = [];");
  // ordered_json keeps insertion order, whereas plain json would sort message before state, so
  // state comes first only if the script keeps the emitter's order.
  run(shell::gtk::dispatch_script("hud", nlohmann::ordered_json{{"state", "error"}, {"message", "x"}}));
  EXPECT_EQ(run("Object.keys(got[0]).join(',')"), "\"state,message\"");

  // Text that is not UTF-8 still makes a valid script.
  run("got = [];");
  // 0xff is not valid UTF-8; the event must still arrive once, whatever the text turns into.
  run(shell::gtk::dispatch_script("hud", std::string("bad \xff byte")));
  EXPECT_EQ(run("got.length"), "1");
}

TEST_F(PageScript, DragRegionsMoveAndMaximizeButNotFromControls) {
  run(R"js(
    var region = new El('div', { 'data-drag-region': '' });
    var inner = new El('span', {}, region);
    var button = new El('button', {}, region);
    var iconInButton = new El('svg', {}, button);
    var editable = new El('div', { contenteditable: 'true' }, region);
    var outside = new El('div', {});
  )js");
  struct Case {
    const char* press;
    const char* expected;
  };
  // press takes a target, a button and detail, the click count; button 0 is the primary button.
  // One click drags, two toggle maximize, and three do nothing. Other buttons, presses inside a
  // button or an editable element, and presses outside any region send nothing.
  const Case cases[] = {
      {"press(region, 0, 1)", R"(["drag"])"},
      {"press(inner, 0, 1)", R"(["drag"])"},
      {"press(region, 0, 2)", R"(["toggle_maximize"])"},
      {"press(region, 0, 3)", "[]"},
      {"press(region, 2, 1)", "[]"},
      {"press(region, 1, 1)", "[]"},
      {"press(button, 0, 1)", "[]"},
      {"press(iconInButton, 0, 1)", "[]"},
      {"press(editable, 0, 2)", "[]"},
      {"press(outside, 0, 1)", "[]"},
      {"press(outside, 0, 2)", "[]"},
  };
  for (const auto& c : cases) {
    // Cleared each round, so a row sees only the requests its own press caused.
    run("windowRequests = [];");
    run(c.press);
    EXPECT_EQ(run("windowRequests"), c.expected) << c.press;
  }
}

TEST(PageScriptElsewhere, WithoutOurMessageHandlersNothingIsDefined) {
  JSCContext* context = jsc_context_new();
  // Only window and document are set up, with no window.webkit, so the bridge script finds no
  // message handlers.
  const std::string code = std::string("var window = globalThis; var document = { addEventListener: function () {} };") +
                           std::string(shell::gtk::bridge_script()) + "; typeof window.__QUILLORA__";
  // A length of -1 makes JavaScriptCore read the code up to its terminating NUL.
  JSCValue* v = jsc_context_evaluate(context, code.c_str(), -1);
  char* text = jsc_value_to_string(v);
  // typeof yields the string undefined when __QUILLORA__ was never defined, without raising an
  // exception.
  EXPECT_STREQ(text, "undefined");
  g_free(text);
  g_object_unref(v);
  g_object_unref(context);
}

}  // namespace
