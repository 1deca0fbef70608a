// veltoumc: the progress display of a transfer on the current output line,
// printed through print_message. Uses messages and common/ only.
#ifndef VELTO_VELTOUMC_PROGRESS_H
#define VELTO_VELTOUMC_PROGRESS_H

// Show the progress of a transfer on the current line: done bytes of total
// (-1 or 0: unknown, shown without a percentage); done -1 ends the display.
// Standard output is flushed at most every 100 ms, and at the end.
void download_update_callback(int done, int total);

#endif
