#pragma once
// What the library does as it is unloaded (or as the process exits): every
// thread and queue of its own is finished and joined, and what it made for
// the whole process is freed, before its code is unmapped. A host may unload
// the plug-in at any moment after destroying its sessions, with work still
// queued, and load it again.

namespace zorva {

// Called once, by the library's destructor (LibraryShutdown.cpp), on the
// thread that unloads the library. Never from a task of ours.
void shutdownLibraryThreads();

}  // namespace zorva
