// Failure codes of the value encodings (PBBase), answered as negative results by every encoder and decoder.
#pragma once

enum PB_ERRCODE {
    PBERR_ACQ_BUF_FOR_WRITE = -100,                // the buffer cannot grow to hold the bytes
    PBERR_WRITE_BYTE = -101,                       // a varint byte cannot be stored (buffer not writable)
    PBERR_POSITIVE_NEEDED = -102,                  // negative magnitude, coordinate or scaled value
    PBERR_STRING_TOO_LONG = -103,                  // string or blob length above PB_MAX_STRING_LEN
    PBERR_INVALID_SIGN_BIT_TRANSFER_METHOD = -104, // reserved; the fixed sign method never produces it
    PBERR_BUF_NOT_ENOUGH = -105,                   // a string's bytes run past the end of the buffer
    PBERR_NO_MORE_DATA = -106,                     // nothing at the position, or a varint that runs out or
                                                   // never ends (more than 10 bytes, or above 64 bits)
};
