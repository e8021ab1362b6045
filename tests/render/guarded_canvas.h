// A canvas inside a larger block filled with a guard word: two guard rows
// above and below, two guard columns on the left and stride - width - 2 on
// the right. Lets tests prove that nothing outside the image is written.
#pragma once

#include "canvas.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t guard_word = 0xA5C3E1F7u;

class GuardedCanvas {
  public:
    GuardedCanvas(uint32_t width, uint32_t height, uint32_t fill = 0)
        : width_(width), height_(height), stride_(width + 5),
          block_(static_cast<size_t>(stride_) * (height + 4), guard_word) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                at(x, y) = fill;
            }
        }
    }

    Canvas canvas() {
        return Canvas{block_.data() + 2 * static_cast<size_t>(stride_) + 2, width_, height_,
                      stride_};
    }

    uint32_t& at(uint32_t x, uint32_t y) {
        return block_[(static_cast<size_t>(y) + 2) * stride_ + x + 2];
    }

    // True when every word outside the image still holds the guard word.
    bool guards_intact() const {
        for (size_t i = 0; i < block_.size(); ++i) {
            const size_t row = i / stride_;
            const size_t col = i % stride_;
            const bool inside = row >= 2 && row < 2 + static_cast<size_t>(height_) && col >= 2 &&
                                col < 2 + static_cast<size_t>(width_);
            if (!inside && block_[i] != guard_word) {
                return false;
            }
        }
        return true;
    }

    // The image as text, one line per row: '#' where the pixel equals
    // `colour`, '.' elsewhere.
    std::string mask(uint32_t colour) {
        std::string out;
        for (uint32_t y = 0; y < height_; ++y) {
            for (uint32_t x = 0; x < width_; ++x) {
                out += at(x, y) == colour ? '#' : '.';
            }
            out += '\n';
        }
        return out;
    }

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

  private:
    uint32_t width_;
    uint32_t height_;
    uint32_t stride_;
    std::vector<uint32_t> block_;
};
