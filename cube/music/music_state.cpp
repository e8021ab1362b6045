#include "music_state.h"

#include <limits>

namespace {

using S = MusicStage;
using E = MusicEvent;

constexpr int stage_count = static_cast<int>(S::let_go) + 1;
constexpr int event_count = static_cast<int>(E::thread_end) + 1;

// next_stage as a table: one row per stage, one column per event, in the
// order of the enums (start, play, failure, give_up, stop, stuck_write,
// thread_end).
constexpr S transitions[stage_count][event_count] = {
    // idle: only a start leaves it.
    {S::starting, S::idle, S::idle, S::idle, S::idle, S::idle, S::idle},
    // starting: a thread that ends without a word has failed.
    {S::starting, S::playing, S::failed, S::let_go, S::let_go, S::let_go, S::failed},
    // playing: a give-up comes too late; a playback error ends the thread.
    {S::playing, S::playing, S::playing, S::playing, S::stopping, S::let_go, S::ended},
    // stopping
    {S::stopping, S::stopping, S::stopping, S::stopping, S::stopping, S::let_go, S::ended},
    // failed: its last line may be stuck; once joined, a new start.
    {S::starting, S::failed, S::failed, S::failed, S::failed, S::let_go, S::failed},
    // ended: once joined, a new start.
    {S::starting, S::ended, S::ended, S::ended, S::ended, S::ended, S::ended},
    // let_go: for good.
    {S::let_go, S::let_go, S::let_go, S::let_go, S::let_go, S::let_go, S::let_go},
};

} // namespace

MusicStage next_stage(MusicStage from, MusicEvent event) {
    return transitions[static_cast<int>(from)][static_cast<int>(event)];
}

bool thread_may_speak(MusicStage stage) {
    return stage == S::starting || stage == S::playing || stage == S::stopping ||
           stage == S::failed;
}

bool thread_should_stop(MusicStage stage) {
    return stage == S::stopping || stage == S::let_go;
}

bool clock_follows_thread(MusicStage stage) {
    return stage == S::playing || stage == S::stopping;
}

int start_status(MusicStage stage) {
    switch (stage) {
    case S::starting:
        return 1;
    case S::playing:
    case S::stopping:
    case S::ended:
        return 0;
    case S::idle:
    case S::failed:
    case S::let_go:
        break;
    }
    return -1;
}

MusicStage MusicState::advance(MusicEvent event) {
    const MusicStage left = stage_;
    stage_ = next_stage(stage_, event);
    return left;
}

bool MusicState::begin_write(double now) {
    if (!thread_may_speak(stage_))
        return false;
    writing_ = true;
    write_began_ = now;
    return true;
}

void MusicState::end_write() {
    writing_ = false;
}

double MusicState::stuck_at() const {
    return writing_ ? write_began_ + write_patience : std::numeric_limits<double>::infinity();
}

bool MusicState::start_settled(double now) const {
    return stage_ != S::starting && !(writing_ && !stuck(now));
}
