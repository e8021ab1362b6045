// The static background: sky glow, floor grid and stars.
#pragma once

#include "canvas.h"

// Draws the background into every pixel of the canvas's width x height image.
void fill_background(Canvas canvas);
