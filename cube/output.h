// Standard output of corvalith-cube. Its lines go through stdio, and a write
// that fails there (a full disk, a terminal hung up, a reader gone) must not
// pass for success: the run keeps the error of the first failed write and
// reports it once everything else is done.
#pragma once

// Called right after lines were printed or flushed on standard output: when
// the stream has met a write error and none is kept yet, keeps errno, which
// is then the failing write's.
void note_standard_output();

// Flushes standard output. Returns 0 when every write of the run went
// through, else -1 with errno set to the first failure's.
int finish_standard_output();
