// Splits an H.264 Annex B byte stream into its NAL units (start codes and
// the zero bytes before them removed; empty units skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::test {

inline std::vector<std::vector<uint8_t>> annexBUnits(const std::vector<uint8_t> &b) {
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = 0;
    bool in = false;
    while (i + 2 < b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (in) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                if (end > start)
                    units.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
            in = true;
        } else {
            ++i;
        }
    }
    if (in && start < b.size()) units.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return units;
}

}  // namespace corvane::test
