// The render threads of the interactive run: the loop's own thread and, when
// a second processor is online, one helper. A frame's bands are handed out
// from a shared counter to whichever thread is free.
#pragma once

#include <cstddef>
#include <pthread.h>

namespace cube {

// Most threads that draw a frame's bands: the loop's and one helper.
inline constexpr unsigned max_render_threads = 2;

// The helper thread's name, as the system lists it (comm).
inline constexpr char helper_name[] = "cube bands";

// What a thread does with one band: `thread` is 0 on the loop's thread, 1 on
// the helper.
using BandWork = void (*)(void* context, unsigned thread, size_t band);

// The helper thread and the hand-out of bands. Starts with no helper; the
// owner joins the helper when it ends.
class BandCrew {
  public:
    BandCrew() = default;
    BandCrew(const BandCrew&) = delete;
    BandCrew& operator=(const BandCrew&) = delete;
    ~BandCrew();

    // Starts the helper when at least two processors are online; it blocks
    // every signal, so that a stop signal is handled by the program's other
    // threads. Without it (one processor, or a failed start) every band is
    // drawn by the calling thread. Returns the number of threads that draw.
    unsigned start();

    // The threads that draw the bands: 1 or 2.
    unsigned threads() const { return helper_started_ ? 2 : 1; }

    // Runs work for each band 0 to count - 1 once, on this thread and the
    // helper, and returns when every band is done. Bands are taken in order;
    // band n starts only when every band before n - 1 is done, so bands finish
    // out of order by one band at most.
    void run(size_t count, BandWork work, void* context);

  private:
    static void* helper_main(void* crew);
    // Takes and runs bands until none is left; called with the lock held,
    // returns with it held.
    void take_bands(unsigned thread);

    static constexpr size_t none = static_cast<size_t>(-1);

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work_ = PTHREAD_COND_INITIALIZER;     // a frame came, or the end
    pthread_cond_t progress_ = PTHREAD_COND_INITIALIZER; // a band is done
    pthread_t helper_{};
    bool helper_started_ = false;
    bool ending_ = false;
    unsigned long frame_ = 0; // counts the frames handed out
    BandWork work_fn_ = nullptr;
    void* context_ = nullptr;
    size_t count_ = 0;
    size_t next_ = 0;                                // the next band to take
    size_t held_[max_render_threads] = {none, none}; // the band each thread draws
    unsigned waiting_ = 0;                           // threads waiting on progress_
};

} // namespace cube
