#pragma once
// Collects children whose process object went away while they still ran, so that every child
// is reaped once and none stays a zombie.

#include "platform/UniqueFd.h"

// Reaps the child of `pidfd` once it ends, on a background thread of this process.
void ReapChildLater(UniqueFd pidfd);
