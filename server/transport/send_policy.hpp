#pragma once

// When the bytes of an answer leave, in one place: how they are cut into
// packets, and how the connections of a worker share it. None of these
// rules changes a byte on the wire.

#include <cstdint>

namespace site::sendPolicy {

// A file body gives way to the other ready connections of its worker after
// each slice of this much, the most one kernel transfer moves, so that a few
// large downloads to fast readers do not hold up the small answers beside
// them.
inline constexpr std::int64_t fileSliceBytes = 262144;

// An answer to a request that was read whole waits in the write buffer
// until the loop has served the other connections that were ready: answers
// that leave one after another wake a waiting client less often than
// answers spread between the work of a turn. One that may still have to
// read the request's body leaves at once.
inline bool defersAnswer(bool requestReadWhole, bool writeFailed) { return requestReadWhole && !writeFailed; }

// Bytes sure to be followed soon within the same connection may wait in
// the kernel to share packets with what follows:
// - the head and first bytes before a file transfer;
inline constexpr bool headWaitsForFile = true;
// - the full chunks of a body, which its last chunk always follows;
inline constexpr bool chunksWaitForLast = true;
// - the last answer of a connection with nothing left to read, which the
//   close follows, so that it leaves with the FIN.
inline bool answerWaitsForClose(bool closing, bool requestReadWhole) { return closing && requestReadWhole; }
inline constexpr bool lastBytesWaitForClose = true;
// A connection that closes while bytes wait in the kernel shuts its sending
// side down first, which sends them: a close that finds unread input would
// reset the connection and drop them.

}  // namespace site::sendPolicy
