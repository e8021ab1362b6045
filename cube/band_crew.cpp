#include "band_crew.h"

#include <csignal>
#include <unistd.h>

namespace cube {

// The lock and the condition variables are statically initialised and only
// destroyed by the owner: none of their calls can fail here.

unsigned BandCrew::start() {
    if (helper_started_ || sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return threads();
    // The helper inherits the mask in force when it is created: all blocked
    // for that moment, so that no signal ever runs on it.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    helper_started_ = pthread_create(&helper_, nullptr, helper_main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // Named for whoever lists the program's threads; a failure changes nothing.
    if (helper_started_)
        pthread_setname_np(helper_, helper_name);
    return threads();
}

BandCrew::~BandCrew() {
    if (helper_started_) {
        pthread_mutex_lock(&lock_);
        ending_ = true;
        pthread_cond_signal(&work_);
        pthread_mutex_unlock(&lock_);
        pthread_join(helper_, nullptr);
    }
    pthread_cond_destroy(&progress_);
    pthread_cond_destroy(&work_);
    pthread_mutex_destroy(&lock_);
}

void* BandCrew::helper_main(void* context) {
    BandCrew& crew = *static_cast<BandCrew*>(context);
    pthread_mutex_lock(&crew.lock_);
    unsigned long seen = crew.frame_;
    for (;;) {
        while (crew.frame_ == seen && !crew.ending_)
            pthread_cond_wait(&crew.work_, &crew.lock_);
        if (crew.ending_)
            break;
        seen = crew.frame_;
        crew.take_bands(1);
    }
    pthread_mutex_unlock(&crew.lock_);
    return nullptr;
}

void BandCrew::take_bands(unsigned thread) {
    const unsigned other = 1 - thread;
    while (next_ < count_) {
        const size_t band = next_++;
        held_[thread] = band;
        // The other thread may still draw a band before band - 1: wait for it.
        while (held_[other] != none && held_[other] + 1 < band) {
            ++waiting_;
            pthread_cond_wait(&progress_, &lock_);
            --waiting_;
        }
        const BandWork work = work_fn_;
        void* const context = context_;
        pthread_mutex_unlock(&lock_);
        work(context, thread, band);
        pthread_mutex_lock(&lock_);
        held_[thread] = none;
        if (waiting_ != 0)
            pthread_cond_broadcast(&progress_);
    }
}

void BandCrew::run(size_t count, BandWork work, void* context) {
    pthread_mutex_lock(&lock_);
    work_fn_ = work;
    context_ = context;
    count_ = count;
    next_ = 0;
    ++frame_;
    if (helper_started_)
        pthread_cond_signal(&work_);
    take_bands(0);
    // Every band is taken; the helper may still draw its last one.
    while (held_[1] != none) {
        ++waiting_;
        pthread_cond_wait(&progress_, &lock_);
        --waiting_;
    }
    pthread_mutex_unlock(&lock_);
}

} // namespace cube
