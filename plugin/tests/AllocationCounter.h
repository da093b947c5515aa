#pragma once
// Counts the heap allocations (global operator new) that the calling thread
// makes while a counter runs, to prove that a stretch of code does not
// allocate. Other threads are not counted; one counter at a time per thread.
//
// The replaced global operator new and delete live in AllocationCounter.cpp,
// a unit of their own: a caller that saw malloc and free inside them would
// pair its new with free and warn about a mismatch that is not there.

namespace zorva::test {

class AllocationCounter {
public:
    // Starts counting on this thread, from 0.
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Stops counting and returns how many allocations were made.
    int stop();
};

}  // namespace zorva::test
