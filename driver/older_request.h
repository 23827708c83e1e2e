// Request records of layout versions 0 to 2, as older hosts hand them over: one
// of two packings, with nothing in the record that says which. On 64-bit the
// two differ in where the handles sit (value at 28 packed, 32 aligned) and in
// their size (36/44 bytes packed, 40/48 aligned, without/with the status).
//
// The packing is told by where the record holds the request's value: the host
// passes the same handle beside the record. Only bytes that both packings have
// are read until the packing is known, so a record is never read past its end;
// one that holds the value in neither place (so is neither packing) or could
// hold it in both is refused. A masked service (bit 0x20) is always packed. A service
// without masks must have zero masks in its packing; the two reserved bytes
// are carried along whatever they hold.
#pragma once

#include "halvorn/driver.h"

enum class OlderPacking {
    Packed,
    Aligned,
    Unrecognised,  // the value is in neither place (or the masks are not zero)
    Ambiguous,     // both packings fit: the value's two halves are equal
};

// Converts the older record (its version is 0 to 2) into a current one:
// version 6, same service, counts and numbers, masks, bytes, value and (version
// 2) status of its packing; a packed ReadValue of a block becomes ReadBlock.
// *current is written only when the result is Packed or Aligned.
OlderPacking ConvertOlderRequest(const void* record, HVALUE value, IORequest* current);

// Bytes of an older record of the given version and packing.
size_t OlderRequestSize(uint16_t version, bool packed);
