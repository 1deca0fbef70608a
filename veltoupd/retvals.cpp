#include "retvals.h"

const char *const retval_msg_good[5] = {
    "OK",
    "Current version of VELTO system installed",
    "Update of VELTO system successfully completed",
    "VELTO anti-virus system, including its environment modules were upgraded successfully. "
    "VELTO resident protection modules (such as OLIX, POP3 scanner) need to be restarted to "
    "take advantage of the system upgrade.",
    "Newer version of VELTO system available",
};

const char *const retval_msg_error[14] = {
    "Error occured while reading the file",
    "Update file damaged",
    "Error occured while saving to the disk",
    "Error occured while executing the update program",
    "Update program terminated with error",
    "Virus database version incompatible with the environment version selected",
    "Virus database update file is incorrect",
    "Failure to replace the current file with a new one",
    "Specified system can not be updated from a remote computer nor it can be updated running a "
    "different operating system than the one used upon initail installation of VELTO system. "
    "Update the system under the same operating system as the one originally used during "
    "installation.",
    "VELTO anti-virus system is not installed in location selected or its installation is "
    "damaged.",
    "Error occured while saving information on the updated version.",
    "Not enough memory",
    "File not signed with valid electronic signature.",
    nullptr,
};
