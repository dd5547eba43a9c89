// The paste and its clipboard restore, on a clipboard in memory.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/paste.hpp"
#include "support/dictation_fakes.hpp"
#include "support/eventually.hpp"

using namespace dictation;
using namespace std::chrono_literals;
using testsupport::FakeClipboard;

namespace {

constexpr auto kRestore = 80ms;

class DictationPaste : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lk(SAVED_CLIPBOARD.lock);
    SAVED_CLIPBOARD.value.reset();
  }
  void TearDown() override {  // let restore threads end
    std::this_thread::sleep_for(kRestore * 2);
    (void)restore_done();
  }

  PasteDeps deps() {
    PasteDeps d;
    d.clipboard = [c = clip]() -> support::Result<std::shared_ptr<platform::Clipboard>> { return c; };
    d.post_paste_keys = [c = clip] { return c->post_keys(); };
    d.settle = 1ms;
    d.restore_after = kRestore;
    d.confirm_timeout = 100ms;
    return d;
  }
  // Past the restore's time, and the restore (if one is pending) is over: a
  // loaded machine may run its thread later than that time.
  void after_restore() {
    std::this_thread::sleep_for(kRestore + 60ms);
    EXPECT_TRUE(restore_done()) << "the restore did not run";
  }
  static bool restore_done() {
    return testsupport::eventually([] {
      std::lock_guard lk(SAVED_CLIPBOARD.lock);
      return !SAVED_CLIPBOARD.value && !SAVED_CLIPBOARD.restoring;
    }, 5000ms);
  }

  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
};

}  // namespace

TEST_F(DictationPaste, TheAppGetsTheTextAndEveryFormatComesBack) {
  clip->user_copies(testsupport::text_and_image_contents());
  ASSERT_TRUE(paste_text_task("hello world", deps()));
  EXPECT_EQ(clip->pasted(), std::vector<std::string>{"hello world"});
  EXPECT_EQ(clip->text(), "hello world");
  after_restore();
  EXPECT_EQ(clip->contents(), testsupport::text_and_image_contents());
}

TEST_F(DictationPaste, AnEmptyClipboardIsClearedAgain) {
  ASSERT_TRUE(paste_text_task("B", deps()));
  after_restore();
  EXPECT_TRUE(clip->contents().empty());
}

TEST_F(DictationPaste, QuickPastesRestoreTheContentFromBeforeTheSeriesOnce) {
  clip->user_copies(testsupport::text_contents("A"));
  // C comes before B's restore, and B's restore time passes well before C's,
  // however slowly the machine runs the pastes.
  PasteDeps first = deps(), second = deps();
  first.restore_after = testsupport::scaled(300ms);
  second.restore_after = testsupport::scaled(1500ms);
  ASSERT_TRUE(paste_text_task("B", first));
  ASSERT_TRUE(paste_text_task("C", second));
  EXPECT_EQ(clip->reads(), 1);  // C kept A instead of reading B
  EXPECT_EQ(clip->pasted(), (std::vector<std::string>{"B", "C"}));
  // B's restore time: a newer paste happened, nothing changes.
  std::this_thread::sleep_for(testsupport::scaled(700ms));
  EXPECT_EQ(clip->text(), "C");
  ASSERT_TRUE(restore_done());
  EXPECT_EQ(clip->text(), "A");
}

TEST_F(DictationPaste, WhatTheUserCopiesMeanwhileIsKept) {
  clip->user_copies(testsupport::text_contents("A"));
  ASSERT_TRUE(paste_text_task("B", deps()));
  clip->user_copies(testsupport::text_contents("X"));
  after_restore();
  EXPECT_EQ(clip->text(), "X");
}

TEST_F(DictationPaste, ACopyBetweenQuickPastesIsWhatComesBack) {
  clip->user_copies(testsupport::text_contents("A"));
  ASSERT_TRUE(paste_text_task("B", deps()));
  clip->user_copies(testsupport::text_contents("X"));
  ASSERT_TRUE(paste_text_task("C", deps()));
  EXPECT_EQ(clip->reads(), 2);
  after_restore();
  EXPECT_EQ(clip->text(), "X");
}

TEST_F(DictationPaste, KeysThatCannotBePostedAreAFailureAndTheTextStays) {
  clip->user_copies(testsupport::text_contents("A"));
  clip->keys_fail = true;
  auto r = paste_text_task("dictated", deps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text_on_clipboard);
  EXPECT_EQ(r.error().error.text(), "Couldn't paste into the app. The text is on the clipboard.");
  EXPECT_EQ(r.error().error.chain(),
            "Couldn't paste into the app. The text is on the clipboard.: XTest is not available");
  after_restore();
  EXPECT_EQ(clip->text(), "dictated");
}

TEST_F(DictationPaste, NoApplicationAskingForTheTextIsAFailure) {
  clip->user_copies(testsupport::text_contents("A"));
  clip->app_pastes = false;  // e.g. the focused client is gone
  auto r = paste_text_task("dictated", deps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text_on_clipboard);
  EXPECT_NE(r.error().error.chain().find("no application asked for the text"), std::string::npos);
  after_restore();
  EXPECT_EQ(clip->text(), "dictated");
}

TEST_F(DictationPaste, AFailedPasteStopsAnEarlierPendingRestore) {
  clip->user_copies(testsupport::text_contents("A"));
  ASSERT_TRUE(paste_text_task("B", deps()));
  clip->app_pastes = false;
  ASSERT_FALSE(paste_text_task("C", deps()));
  after_restore();
  EXPECT_EQ(clip->text(), "C");  // the text the user still has to paste
}

TEST_F(DictationPaste, ARefusedClipboardIsAFailureWithoutTheText) {
  clip->user_copies(testsupport::text_contents("A"));
  clip->write_fails = true;
  auto r = paste_text_task("dictated", deps());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text_on_clipboard);
  EXPECT_EQ(r.error().error.chain(),
            "Couldn't paste: the clipboard could not be written: the selection could not be taken");
  EXPECT_TRUE(clip->pasted().empty());
  EXPECT_EQ(clip->text(), "A");
}

TEST_F(DictationPaste, ARefusedWriteKeepsAnEarlierRestorePending) {
  clip->user_copies(testsupport::text_contents("A"));
  ASSERT_TRUE(paste_text_task("B", deps()));
  clip->write_fails = true;
  ASSERT_FALSE(paste_text_task("C", deps()));
  after_restore();
  EXPECT_EQ(clip->text(), "A");
}

TEST_F(DictationPaste, AnUnavailableClipboardIsAFailure) {
  PasteDeps d = deps();
  d.clipboard = []() -> support::Result<std::shared_ptr<platform::Clipboard>> {
    return support::fail("cannot open the X display :5");
  };
  auto r = paste_text_task("dictated", d);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text_on_clipboard);
  EXPECT_EQ(r.error().error.chain(), "Couldn't paste: the clipboard is not available: cannot open the X display :5");
}

// Nothing of the user's copy could be read: emptying the clipboard would
// lose it for sure; the dictation stays there instead.
TEST_F(DictationPaste, AnUnreadableClipboardKeepsTheDictationAfterThePaste) {
  clip->user_copies(testsupport::text_contents("A"));
  clip->read_fails = true;
  ASSERT_TRUE(paste_text_task("B", deps()));
  after_restore();
  EXPECT_EQ(clip->text(), "B");
}

// An owner too slow for the save's budget: its copy comes back when it
// arrives, and a paste meanwhile is not held up by the waiting restore.
TEST_F(DictationPaste, ASlowOwnersCopyComesBackWhenItArrives) {
  clip->user_copies(testsupport::text_contents("A"));
  clip->late_save = std::make_shared<testsupport::LateSave>();
  PasteDeps d = deps();
  d.late_wait = 30s;
  ASSERT_TRUE(paste_text_task("B", d));
  std::this_thread::sleep_for(kRestore + 60ms);  // B's restore time: it waits for the owner
  EXPECT_EQ(clip->text(), "B");
  ASSERT_TRUE(paste_text_task("C", d));
  EXPECT_EQ(clip->text(), "C");
  clip->late_save->arrive(testsupport::text_contents("A"));
  EXPECT_TRUE(testsupport::eventually([&] { return clip->text() == "A"; }, 5000ms));
  EXPECT_EQ(clip->pasted(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(clip->reads(), 1);
}
