// The Huffman-coded data of a baseline JPEG scan, read and written again
// with other tables: what lets an image be compressed in bands, each with
// the standard tables on a thread of its own, and then stored with tables
// made for the symbols of the whole image.
//
// A scan is a run of MCUs; each MCU holds, for every component of the scan
// in order, its blocks across times down (one block an MCU when the scan
// has one component). A block is its DC difference (a category symbol from
// the component's DC table, then that many extra bits) and its AC
// coefficients in zig-zag order: symbols of the AC table whose high nibble
// is the run of zeros and whose low nibble is the category of the next
// coefficient, followed by its extra bits; 0xF0 (ZRL) is sixteen zeros and
// 0x00 (EOB) ends the block before the 63rd coefficient. A 0xFF byte in
// the data is followed by a stuffed 0x00; the last byte is padded with
// 1-bits.
#ifndef LIBSCT_JPEG_ENTROPY_H
#define LIBSCT_JPEG_ENTROPY_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sct {

// A table as the DHT marker stores it: how many codes of each length from
// 1 to 16 bits (`counts[length - 1]`), and the symbols in code order.
struct HuffmanTable {
  uint8_t counts[16] = {};
  std::vector<uint8_t> symbols;
};

// Table slots 0 and 1: baseline JPEG as libjpeg writes it uses no others.
constexpr int kHuffmanSlots = 2;

struct HuffmanTables {
  HuffmanTable dc[kHuffmanSlots];
  HuffmanTable ac[kHuffmanSlots];
};

// How often each symbol occurs, by slot.
struct SymbolCounts {
  uint64_t dc[kHuffmanSlots][256] = {};
  uint64_t ac[kHuffmanSlots][256] = {};
  SymbolCounts& operator+=(const SymbolCounts& other);
};

// A scan's block order.
struct ScanLayout {
  struct Component {
    int blocksAcross = 1;  // in an MCU
    int blocksDown = 1;
    int dcSlot = 0;
    int acSlot = 0;
  };
  std::vector<Component> components;
};

// Adds the symbols of the `mcus` MCUs in `data` (coded with `tables`) to
// `counts`. False when the data is not such a scan.
bool countSymbols(const uint8_t* data, size_t size, const ScanLayout& layout,
                  uint64_t mcus, const HuffmanTables& tables,
                  SymbolCounts* counts);

// The `mcus` MCUs of `data`, coded with `from`, appended to `out` coded
// with `to` (which must hold a code for every symbol the data uses), padded
// to a whole byte. False when the data is not such a scan.
bool recodeScan(const uint8_t* data, size_t size, const ScanLayout& layout,
                uint64_t mcus, const HuffmanTables& from,
                const HuffmanTables& to, std::vector<uint8_t>& out);

// The shortest code of at most 16 bits a symbol for these counts, by the
// procedure of the JPEG standard's annex K.2 (the one libjpeg's optimising
// pass follows, so the same counts give libjpeg's table): no code is all
// 1-bits, and symbols that do not occur get none.
HuffmanTable optimalTable(const uint64_t counts[256]);

}  // namespace sct

#endif
