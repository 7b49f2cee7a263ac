#include "jpeg_entropy.h"

#include <string.h>

#include <algorithm>

namespace sct {

SymbolCounts& SymbolCounts::operator+=(const SymbolCounts& other) {
  for (int slot = 0; slot < kHuffmanSlots; ++slot) {
    for (int symbol = 0; symbol < 256; ++symbol) {
      dc[slot][symbol] += other.dc[slot][symbol];
      ac[slot][symbol] += other.ac[slot][symbol];
    }
  }
  return *this;
}

namespace {

constexpr int kLongestCode = 16;
// Codes of up to this many bits are decoded by one look-up; longer ones
// (rare: the standard tables give them to long runs of big values) by
// the canonical code's limits, length by length.
constexpr int kLookupBits = 10;

// A table's codes, assigned in the canonical order of the standard's
// annex C: shorter codes first, each length's codes counting up from
// the last one shifted left.
struct Codes {
  uint16_t code[256] = {};
  uint8_t codeLength[256] = {};  // 0: the symbol has no code

  // Decoding: for the next kLookupBits bits, the symbol, the code's length
  // and that length with the symbol's extra bits (0 when the code is
  // longer); for each length, the largest code of that length plus one
  // (0 when none) and where its symbols start.
  uint32_t lookup[1 << kLookupBits] = {};
  int32_t limit[kLongestCode + 1] = {};
  int32_t firstCode[kLongestCode + 1] = {};
  int32_t firstIndex[kLongestCode + 1] = {};
  std::vector<uint8_t> symbols;

  // `ac`: the symbols are AC run and size bytes, whose low nibble counts the
  // extra bits; a DC symbol is the count itself.
  Codes(const HuffmanTable& table, bool ac) : symbols(table.symbols) {
    uint32_t next = 0;
    size_t index = 0;
    for (int length = 1; length <= kLongestCode; ++length) {
      firstCode[length] = static_cast<int32_t>(next);
      firstIndex[length] = static_cast<int32_t>(index);
      for (int count = 0; count < table.counts[length - 1]; ++count) {
        if (index >= symbols.size()) break;
        const uint8_t symbol = symbols[index++];
        code[symbol] = static_cast<uint16_t>(next);
        codeLength[symbol] = static_cast<uint8_t>(length);
        const uint32_t extra = ac ? symbol & 15u : symbol;
        // No DC difference has more than 15 bits: such a symbol is left to
        // the slow path, which refuses it.
        if (length <= kLookupBits && extra <= 15) {
          const int spare = kLookupBits - length;
          for (uint32_t tail = 0; tail < (1u << spare); ++tail) {
            lookup[next << spare | tail] =
                (length + extra) << 16 | length << 8 | symbol;
          }
        }
        ++next;
      }
      limit[length] = static_cast<int32_t>(next);
      next <<= 1;
    }
  }
};

// Whether any of the eight bytes of `word` is 0xFF.
inline bool holdsFF(uint64_t word) {
  return ((~word - 0x0101010101010101u) & word & 0x8080808080808080u) != 0;
}

// The data's bits from the most significant, the stuffed zero after each
// 0xFF dropped; past the end, 1-bits, as the padding is.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

  // At least 32 bits ready: a code and its extra bits.
  void ensure() {
    if (held_ < 32) fill();
  }
  // `count` (1 to 32) of the bits ready.
  uint32_t peek(int count) const {
    return static_cast<uint32_t>(bits_ >> (64 - count));
  }
  void skip(int count) {
    bits_ <<= count;
    held_ -= count;
  }
  uint32_t take(int count) {
    if (count == 0) return 0;
    const uint32_t value = peek(count);
    skip(count);
    return value;
  }
  // The bits taken went past the data.
  bool overran() const { return at_ == end_ && past_ > held_; }

 private:
  void fill() {
    // Most of the data has no 0xFF in eight bytes: as many whole bytes as
    // fit at once.
    if (end_ - at_ >= 8) {
      uint64_t word;
      memcpy(&word, at_, sizeof word);
      if (!holdsFF(word)) {
        const int bytes = (64 - held_) / 8;
        const int kept = 8 * bytes;
        const uint64_t wanted = __builtin_bswap64(word) >> (64 - kept);
        bits_ |= wanted << (64 - kept - held_);
        held_ += kept;
        at_ += bytes;
        return;
      }
    }
    while (held_ <= 56) {
      uint64_t byte = 0xFF;
      if (at_ < end_) {
        byte = *at_++;
        if (byte == 0xFF && at_ < end_ && *at_ == 0) ++at_;
      } else {
        past_ += 8;
      }
      bits_ |= byte << (56 - held_);
      held_ += 8;
    }
  }

  const uint8_t* at_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  int held_ = 0;
  int past_ = 0;  // 1-bits made up after the end
};

// The next symbol of `codes` from bits made ready, and its extra bits
// (`extraCount` of them, in `extra`); false when the bits are no code of
// it.
inline bool decodeSymbol(BitReader& reader, const Codes& codes, bool ac,
                         int* symbol, uint32_t* extra, int* extraCount) {
  const uint32_t quick = codes.lookup[reader.peek(kLookupBits)];
  if (quick != 0) {
    const int total = static_cast<int>(quick >> 16);
    *extraCount = total - static_cast<int>(quick >> 8 & 0xFF);
    *symbol = static_cast<int>(quick & 0xFF);
    *extra = reader.peek(total) & ((1u << *extraCount) - 1);
    reader.skip(total);
    return true;
  }
  const uint32_t bits = reader.peek(kLongestCode);
  for (int length = kLookupBits + 1; length <= kLongestCode; ++length) {
    const auto code = static_cast<int32_t>(bits >> (kLongestCode - length));
    if (code < codes.limit[length]) {
      const int32_t index =
          codes.firstIndex[length] + code - codes.firstCode[length];
      if (code < codes.firstCode[length] ||
          index >= static_cast<int32_t>(codes.symbols.size())) {
        return false;
      }
      reader.skip(length);
      *symbol = codes.symbols[static_cast<size_t>(index)];
      *extraCount = ac ? *symbol & 15 : *symbol;
      // A DC difference has at most 15 bits.
      if (*extraCount > 15) return false;
      *extra = reader.take(*extraCount);
      return true;
    }
  }
  return false;
}

struct DecodingTables {
  std::vector<Codes> dc;
  std::vector<Codes> ac;
  explicit DecodingTables(const HuffmanTables& tables) {
    for (int slot = 0; slot < kHuffmanSlots; ++slot) {
      dc.emplace_back(tables.dc[slot], false);
      ac.emplace_back(tables.ac[slot], true);
    }
  }
};

// Calls symbol(isAc, slot, symbol, extraBits, extraCount) for every symbol
// of the scan's `mcus` MCUs in order. False when the data breaks off into
// something that is no code, a block passes 64 coefficients, or the MCUs
// need more bits than the data has.
template <typename OnSymbol>
bool walkScan(const uint8_t* data, size_t size, const ScanLayout& layout,
              uint64_t mcus, const DecodingTables& tables,
              const OnSymbol& symbol) {
  BitReader reader(data, size);
  for (uint64_t mcu = 0; mcu < mcus; ++mcu) {
    for (const ScanLayout::Component& component : layout.components) {
      const Codes& dc = tables.dc[static_cast<size_t>(component.dcSlot)];
      const Codes& ac = tables.ac[static_cast<size_t>(component.acSlot)];
      const int blocks = component.blocksAcross * component.blocksDown;
      for (int block = 0; block < blocks; ++block) {
        int value = 0;
        uint32_t extra = 0;
        int extraCount = 0;
        reader.ensure();
        if (!decodeSymbol(reader, dc, false, &value, &extra, &extraCount)) {
          return false;
        }
        symbol(false, component.dcSlot, value, extra, extraCount);
        for (int coefficient = 1; coefficient < 64;) {
          reader.ensure();
          if (!decodeSymbol(reader, ac, true, &value, &extra, &extraCount)) {
            return false;
          }
          symbol(true, component.acSlot, value, extra, extraCount);
          const int run = value >> 4;
          if (extraCount == 0 && run != 15) break;  // EOB
          coefficient += run + 1;
          if (coefficient > 64) return false;
        }
      }
    }
    if (reader.overran()) return false;
  }
  return true;
}

// Bits into bytes, most significant first, a 0x00 stuffed after each 0xFF.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out)
      : out_(out), start_(out.size()) {
    out_.resize(start_ + 4096);
    at_ = out_.data() + start_;
  }

  // `count` bits, at most 31.
  void put(uint32_t bits, int count) {
    bits_ = bits_ << count | bits;
    held_ += count;
    if (held_ < 32) return;
    // Room for four bytes and their stuffing.
    if (static_cast<size_t>(out_.data() + out_.size() - at_) < 8) grow();
    held_ -= 32;
    const auto word = static_cast<uint32_t>(bits_ >> held_);
    if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {  // no 0xFF
      const uint32_t bigEndian = __builtin_bswap32(word);
      memcpy(at_, &bigEndian, 4);
      at_ += 4;
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<uint8_t>(word >> shift);
      *at_++ = byte;
      if (byte == 0xFF) *at_++ = 0;
    }
  }
  // Pads the last byte with 1-bits and gives the vector its size.
  void finish() {
    if (static_cast<size_t>(out_.data() + out_.size() - at_) < 16) grow();
    if (held_ % 8 != 0) put((1u << (8 - held_ % 8)) - 1, 8 - held_ % 8);
    while (held_ >= 8) {
      held_ -= 8;
      const auto byte = static_cast<uint8_t>(bits_ >> held_);
      *at_++ = byte;
      if (byte == 0xFF) *at_++ = 0;
    }
    out_.resize(static_cast<size_t>(at_ - out_.data()));
  }

 private:
  void grow() {
    const size_t used = static_cast<size_t>(at_ - out_.data());
    out_.resize(2 * out_.size());
    at_ = out_.data() + used;
  }

  std::vector<uint8_t>& out_;
  const size_t start_;
  uint8_t* at_;
  uint64_t bits_ = 0;
  int held_ = 0;
};

}  // namespace

bool countSymbols(const uint8_t* data, size_t size, const ScanLayout& layout,
                  uint64_t mcus, const HuffmanTables& tables,
                  SymbolCounts* counts) {
  const DecodingTables decoding(tables);
  return walkScan(data, size, layout, mcus, decoding,
                  [counts](bool isAc, int slot, int symbol, uint32_t, int) {
                    uint64_t(&table)[256] =
                        isAc ? counts->ac[slot] : counts->dc[slot];
                    ++table[symbol];
                  });
}

bool recodeScan(const uint8_t* data, size_t size, const ScanLayout& layout,
                uint64_t mcus, const HuffmanTables& from,
                const HuffmanTables& to, std::vector<uint8_t>& out) {
  const DecodingTables decoding(from);
  const DecodingTables coding(to);
  BitWriter writer(out);
  bool coded = true;
  const bool read = walkScan(
      data, size, layout, mcus, decoding,
      [&](bool isAc, int slot, int symbol, uint32_t extra, int extraCount) {
        const Codes& codes = isAc ? coding.ac[static_cast<size_t>(slot)]
                                  : coding.dc[static_cast<size_t>(slot)];
        const int length = codes.codeLength[symbol];
        if (length == 0) coded = false;
        writer.put(
            static_cast<uint32_t>(codes.code[symbol]) << extraCount | extra,
            length + extraCount);
      });
  writer.finish();
  return read && coded;
}

HuffmanTable optimalTable(const uint64_t counts[256]) {
  // Symbol 256 is a stand-in that occurs once: the longest code it gets
  // is dropped at the end, so that no real code is all 1-bits.
  constexpr int kSymbols = 257;
  constexpr int kLongestTreeCode = kSymbols - 1;
  uint64_t frequency[kSymbols];
  std::copy(counts, counts + 256, frequency);
  frequency[256] = 1;
  int codeLength[kSymbols] = {};
  int nextInChain[kSymbols];
  std::fill(nextInChain, nextInChain + kSymbols, -1);
  // Join the two least frequent (the higher symbol on a tie, as libjpeg
  // does) until one is left; each symbol's length is how often its
  // chain was joined.
  for (;;) {
    int least = -1;
    uint64_t value = UINT64_MAX;
    for (int symbol = 0; symbol < kSymbols; ++symbol) {
      if (frequency[symbol] != 0 && frequency[symbol] <= value) {
        value = frequency[symbol];
        least = symbol;
      }
    }
    int second = -1;
    value = UINT64_MAX;
    for (int symbol = 0; symbol < kSymbols; ++symbol) {
      if (frequency[symbol] != 0 && frequency[symbol] <= value &&
          symbol != least) {
        value = frequency[symbol];
        second = symbol;
      }
    }
    if (second < 0) break;
    frequency[least] += frequency[second];
    frequency[second] = 0;
    ++codeLength[least];
    while (nextInChain[least] >= 0) {
      least = nextInChain[least];
      ++codeLength[least];
    }
    nextInChain[least] = second;
    ++codeLength[second];
    while (nextInChain[second] >= 0) {
      second = nextInChain[second];
      ++codeLength[second];
    }
  }
  // 257 leaves make a tree at most 256 deep. libjpeg counts lengths only
  // to 32 and gives up beyond; the counts of a large image can reach that
  // depth (a symbol met once among billions), and its whole tree is kept.
  int lengths[kLongestTreeCode + 1] = {};
  for (int symbol = 0; symbol < kSymbols; ++symbol) {
    if (codeLength[symbol] != 0) ++lengths[codeLength[symbol]];
  }
  // Codes longer than 16 bits: two of the longest become one a bit
  // shorter, and a shorter code makes room by becoming two one bit longer.
  int length = kLongestTreeCode;
  for (; length > kLongestCode; --length) {
    while (lengths[length] > 0) {
      int shorter = length - 2;
      while (lengths[shorter] == 0) --shorter;
      lengths[length] -= 2;
      lengths[length - 1] += 1;
      lengths[shorter + 1] += 2;
      lengths[shorter] -= 1;
    }
  }
  while (length > 0 && lengths[length] == 0) --length;
  if (length > 0) --lengths[length];  // the stand-in's code
  HuffmanTable table;
  for (int bits = 1; bits <= kLongestCode; ++bits) {
    table.counts[bits - 1] = static_cast<uint8_t>(lengths[bits]);
  }
  for (int bits = 1; bits <= kLongestTreeCode; ++bits) {
    for (int symbol = 0; symbol < 256; ++symbol) {
      if (codeLength[symbol] == bits) {
        table.symbols.push_back(static_cast<uint8_t>(symbol));
      }
    }
  }
  return table;
}

}  // namespace sct
