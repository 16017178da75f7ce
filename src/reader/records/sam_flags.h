// The bits of a record's FLAG field, by the names the engines use.
#pragma once
#include <cstdint>

constexpr uint16_t flag_paired = 0x1;
constexpr uint16_t flag_proper_pair = 0x2;
constexpr uint16_t flag_unmapped = 0x4;
constexpr uint16_t flag_mate_unmapped = 0x8;
constexpr uint16_t flag_reverse = 0x10;
constexpr uint16_t flag_mate_reverse = 0x20;
constexpr uint16_t flag_first = 0x40;   // the first segment of the template
constexpr uint16_t flag_second = 0x80;  // the last segment of the template
constexpr uint16_t flag_secondary = 0x100;
constexpr uint16_t flag_qc_fail = 0x200;
constexpr uint16_t flag_duplicate = 0x400;
constexpr uint16_t flag_supplementary = 0x800;
