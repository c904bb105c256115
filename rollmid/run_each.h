// The one way rollmid's parallel calls run their planned pieces of work on oneTBB.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace rollmid {

// Asked before each piece is computed; once it says true the pieces not yet started are skipped.
using StopCheck = std::function<bool()>;

// body(item) for every item: on the calling thread for one item or one worker, else in an arena
// of at most `workers` threads (within the host's thread cap), one item per task so that a
// worker slowed down leaves its later items to the others.
template <class Item, class F>
void runEach(const std::vector<Item>& items, int workers, const StopCheck& stopped, F&& body) {
    auto run = [&](const Item& item) {
        if (!(stopped && stopped())) body(item);
    };
    if (items.size() <= 1 || workers <= 1) {
        for (const Item& item : items) run(item);
        return;
    }
    tbb::task_arena arena(std::min<int>(workers, int(items.size())));
    arena.execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, items.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) run(items[i]);
            },
            tbb::simple_partitioner());
    });
}

}  // namespace rollmid
