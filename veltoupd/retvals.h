// Return values of veltoupd: its exit status and the value of its result
// block, with their texts. Uses nothing.
#ifndef VELTO_VELTOUPD_RETVALS_H
#define VELTO_VELTOUPD_RETVALS_H

// Values below kRetReadError report how the run went; from it on they are
// errors.
enum {
    kRetOk = 0,
    kRetCurrent = 1,          // nothing to update
    kRetUpdated = 2,          // every planned step succeeded
    kRetUpgradedRestart = 3,  // listed only
    kRetNewerAvailable = 4,   // information display: something to update
    kRetReadError = 100,
    kRetDamaged = 101,
    kRetSaveError = 102,
    kRetExecError = 103,
    kRetSetupFailed = 104,
    kRetIncompatible = 105,
    kRetIncorrectUpdate = 106,
    kRetReplaceFailed = 107,
    kRetRefused = 108,
    kRetNotInstalled = 109,
    kRetVersionSaveError = 110,
    kRetNoMemory = 111,
    kRetNotSigned = 112,
};

// The text of each value: retval_msg_good[v] for kRetOk..kRetNewerAvailable,
// retval_msg_error[v - kRetReadError] for kRetReadError..kRetNotSigned, then
// a null entry.
extern const char *const retval_msg_good[5];
extern const char *const retval_msg_error[14];

#endif
