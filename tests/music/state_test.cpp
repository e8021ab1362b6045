// The music's start and stop as a value (music_state.h), driven with made-up
// times: every stage against every event, what each stage lets the thread
// do, and the stuck-writer rule. No thread, no lock, no sleep.
#include "music_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using S = MusicStage;
using E = MusicEvent;

const char* name(S s) {
    static const char* const names[] = {"idle",   "starting", "playing", "stopping",
                                        "failed", "ended",    "let_go"};
    return names[static_cast<int>(s)];
}

const char* name(E e) {
    static const char* const names[] = {"start", "play",        "failure",   "give_up",
                                        "stop",  "stuck_write", "thread_end"};
    return names[static_cast<int>(e)];
}

constexpr S stages[] = {S::idle,   S::starting, S::playing, S::stopping,
                        S::failed, S::ended,    S::let_go};
constexpr E events[] = {E::start, E::play,        E::failure,   E::give_up,
                        E::stop,  E::stuck_write, E::thread_end};

// A state in the given stage, reached the way the program reaches it.
MusicState in_stage(S stage) {
    MusicState st;
    auto go = [&](std::initializer_list<E> path) {
        for (E e : path)
            st.advance(e);
    };
    switch (stage) {
    case S::idle:
        break;
    case S::starting:
        go({E::start});
        break;
    case S::playing:
        go({E::start, E::play});
        break;
    case S::stopping:
        go({E::start, E::play, E::stop});
        break;
    case S::failed:
        go({E::start, E::failure});
        break;
    case S::ended:
        go({E::start, E::play, E::stop, E::thread_end});
        break;
    case S::let_go:
        go({E::start, E::give_up});
        break;
    }
    EXPECT_EQ(st.stage(), stage) << "the path to " << name(stage);
    return st;
}

} // namespace

TEST(MusicState, EveryStageAgainstEveryEvent) {
    // Rows: the stage; columns: start, play, failure, give_up, stop,
    // stuck_write, thread_end. What each cell means for the run:
    // - idle: only a start leaves it.
    // - starting: the set-up's outcome; music_start's give-up, a stop and a
    //   stuck write let the thread go; a thread that ends without a word has
    //   failed.
    // - playing: too late to give up; a playback error ends the thread.
    // - stopping: the fade goes on until the thread ends, or its write sticks.
    // - failed: its failure line may stick; once joined, a new start.
    // - ended: once joined, a new start; it writes no more.
    // - let_go: for good (never a second thread beside one let go).
    struct Row {
        S from;
        S to[7];
    };
    const Row table[] = {
        {S::idle, {S::starting, S::idle, S::idle, S::idle, S::idle, S::idle, S::idle}},
        {S::starting,
         {S::starting, S::playing, S::failed, S::let_go, S::let_go, S::let_go, S::failed}},
        {S::playing,
         {S::playing, S::playing, S::playing, S::playing, S::stopping, S::let_go, S::ended}},
        {S::stopping,
         {S::stopping, S::stopping, S::stopping, S::stopping, S::stopping, S::let_go, S::ended}},
        {S::failed,
         {S::starting, S::failed, S::failed, S::failed, S::failed, S::let_go, S::failed}},
        {S::ended, {S::starting, S::ended, S::ended, S::ended, S::ended, S::ended, S::ended}},
        {S::let_go, {S::let_go, S::let_go, S::let_go, S::let_go, S::let_go, S::let_go, S::let_go}},
    };
    ASSERT_EQ(std::size(table), std::size(stages));
    for (const Row& row : table) {
        for (size_t i = 0; i < std::size(events); ++i) {
            SCOPED_TRACE(std::string(name(row.from)) + " x " + name(events[i]));
            EXPECT_EQ(name(next_stage(row.from, events[i])), std::string(name(row.to[i])));
            // The value moves the same way, and says where it came from.
            MusicState st = in_stage(row.from);
            EXPECT_EQ(st.advance(events[i]), row.from);
            EXPECT_EQ(st.stage(), row.to[i]);
        }
    }
}

TEST(MusicState, WhatEachStageLetsTheThreadDo) {
    // speak: its lines go out; stop: it is to close its device and end;
    // clock: its reports move the clock; status: what music_start returns.
    struct Row {
        S stage;
        bool speak, stop, clock;
        int status;
    };
    const Row table[] = {
        {S::idle, false, false, false, -1},
        {S::starting, true, false, false, 1},
        {S::playing, true, false, true, 0},
        {S::stopping, true, true, true, 0},
        // Its failure line, which music_start waits for.
        {S::failed, true, false, false, -1},
        {S::ended, false, false, false, 0},
        // Nothing of it is seen or heard: no line, no clock.
        {S::let_go, false, true, false, -1},
    };
    ASSERT_EQ(std::size(table), std::size(stages));
    for (const Row& r : table) {
        SCOPED_TRACE(name(r.stage));
        EXPECT_EQ(thread_may_speak(r.stage), r.speak);
        EXPECT_EQ(thread_should_stop(r.stage), r.stop);
        EXPECT_EQ(clock_follows_thread(r.stage), r.clock);
        EXPECT_EQ(start_status(r.stage), r.status);
        // A line is taken only where the stage wants it.
        MusicState st = in_stage(r.stage);
        EXPECT_EQ(st.begin_write(5.0), r.speak);
        if (r.speak)
            EXPECT_EQ(st.stuck_at(), 5.0 + write_patience);
        else
            EXPECT_TRUE(std::isinf(st.stuck_at()));
        EXPECT_EQ(st.stuck(1e9), r.speak);
    }
}

TEST(MusicState, AWriteIsStuckOnceItHasTakenThePatience) {
    // The promise: a thread stuck in a write is let go within 0.1 s of the
    // write's start, at any stage it writes in; a write that returns in time
    // holds nothing up.
    constexpr double promised = 0.1;
    for (S stage : {S::starting, S::playing, S::stopping, S::failed}) {
        SCOPED_TRACE(name(stage));
        MusicState st = in_stage(stage);
        EXPECT_FALSE(st.stuck(1e9)) << "no write in progress";
        ASSERT_TRUE(st.begin_write(10.0));
        EXPECT_FALSE(st.stuck(10.0 + promised - 1e-6));
        EXPECT_TRUE(st.stuck(10.0 + promised));
        EXPECT_EQ(st.stuck_at(), 10.0 + promised);
        // Let go: for good, and it writes no more.
        st.advance(E::stuck_write);
        EXPECT_EQ(st.stage(), S::let_go);
        EXPECT_FALSE(st.begin_write(10.5));
        // A write that returned in time leaves nothing stuck behind.
        MusicState quick = in_stage(stage);
        ASSERT_TRUE(quick.begin_write(10.0));
        quick.end_write();
        EXPECT_FALSE(quick.stuck(1e9));
    }
}

TEST(MusicState, StartSettlesOnceTheSetUpIsOverAndItsLineHasGone) {
    // music_start returns when the stage has left starting and the thread's
    // line (its start line, its failure) has gone, or once that line is
    // stuck; a given-up start also waits for a line already on its way, so
    // that nothing of the thread's follows the reason it gives. A stuck line
    // while starting settles nothing by itself: the stuck-writer rule lets the
    // thread go first.
    struct Case {
        const char* what;
        std::initializer_list<E> before; // events before the write
        bool writing;                    // a write begins at 1.0
        std::initializer_list<E> after;  // events after it began
        double now;
        bool settled;
    };
    const Case cases[] = {
        {"still setting up", {E::start}, false, {}, 1.0, false},
        {"a set-up line on its way", {E::start}, true, {}, 1.05, false},
        {"a set-up line stuck, not yet let go", {E::start}, true, {}, 1.1, false},
        {"a set-up line stuck, let go", {E::start}, true, {E::stuck_write}, 1.1, true},
        {"playing, no line", {E::start, E::play}, false, {}, 1.0, true},
        {"playing, its start line on its way", {E::start, E::play}, true, {}, 1.05, false},
        {"playing, its start line stuck", {E::start, E::play}, true, {}, 1.1, true},
        {"failed, its line on its way", {E::start, E::failure}, true, {}, 1.05, false},
        {"failed, its line gone", {E::start, E::failure}, false, {}, 1.05, true},
        {"given up, no line", {E::start, E::give_up}, false, {}, 1.0, true},
        {"given up, a line on its way", {E::start}, true, {E::give_up}, 1.05, false},
        {"given up, a line stuck", {E::start}, true, {E::give_up}, 1.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MusicState st;
        for (E e : c.before)
            st.advance(e);
        if (c.writing) {
            ASSERT_TRUE(st.begin_write(1.0));
        }
        for (E e : c.after)
            st.advance(e);
        EXPECT_EQ(st.start_settled(c.now), c.settled);
    }
}
