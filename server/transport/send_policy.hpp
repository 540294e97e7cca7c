#pragma once

// When the bytes of an answer leave, in one place: how they are cut into
// packets, how the connections of a worker share it, and how a connection
// ends. None of these rules changes a byte on the wire.

#include <chrono>
#include <cstdint>

namespace site::sendPolicy {

// Whether the kernel may hold a send's bytes back to share packets with
// what follows (MSG_MORE).
enum class MoreFollows : bool { no, yes };

// A file body gives way to the other ready connections of its worker each
// time it has sent this much since it last did, so that a few large
// downloads to fast readers do not hold up the small answers beside them.
// One kernel transfer is asked for no more than this, and may move less.
// Beside eight downloads on two workers, 128 KiB kept a small request's
// 99th percentile near 150 µs, where 256 KiB let it reach 250 µs; 64 KiB
// gained little more and cost half as much CPU again per byte sent.
inline constexpr std::int64_t fileSliceBytes = 131072;

// An answer to a request that was read whole waits in the write buffer
// until the loop has served the other connections that were ready: answers
// that leave one after another wake a waiting client less often than
// answers spread between the work of a turn. One that may still have to
// read the request's body leaves at once.
inline bool defersAnswer(bool requestReadWhole, bool writeFailed) { return requestReadWhole && !writeFailed; }

// Bytes sure to be followed soon within the same connection may wait in
// the kernel to share packets with what follows:
// - the head and first bytes before a file transfer;
inline constexpr MoreFollows headBeforeFile = MoreFollows::yes;
// - the full chunks of a body, which its last chunk always follows;
inline constexpr MoreFollows fullChunks = MoreFollows::yes;
// - every window of one send but its last, which follows at once;
inline MoreFollows window(bool lastWindow, MoreFollows send) {
  return lastWindow ? send : MoreFollows::yes;
}
// - the last answer of a connection with nothing left to read, which the
//   close follows, so that it leaves with the FIN;
inline MoreFollows answerBeforeClose(bool closing, bool requestReadWhole) {
  return closing && requestReadWhole ? MoreFollows::yes : MoreFollows::no;
}
// - whatever is left when the connection closes: the close shuts the
//   sending side down first when the kernel holds bytes back, which sends
//   them, since a close that finds unread input would reset the connection
//   and drop them (ConnectionStream::close).
inline constexpr MoreFollows lastBytes = MoreFollows::yes;

// How a copy from a file reaches the socket, chosen when the copy starts.
enum class FileRoute : unsigned char {
  // A body of declared length small enough to read at once: head and body
  // leave in one write.
  readAtOnce,
  // A small piece of a body under way (one part of a multipart answer)
  // joins the buffered bytes instead of costing a flush and a transfer.
  joinBuffered,
  // A body of declared length whose type is set: nothing to sniff, so the
  // head goes ahead and the kernel moves the rest.
  headThenTransfer,
  // The head waits until the file has yielded its first bytes, which may be
  // needed for its type; the kernel moves the rest.
  sniffThenTransfer,
  // The head has gone: the kernel moves the file after what is buffered.
  transfer,
};
// `wholeKnownBody`: the copy starts a body of declared length that it fits;
// `fitsCopyBuffer`: it is no larger than one copy buffer; `typeSet`: the
// handler set a "Content-Type" (asked only for a whole known body too large
// to read at once).
inline FileRoute fileRoute(bool wholeKnownBody, bool fitsCopyBuffer, bool headWritten, bool typeSet) {
  if (wholeKnownBody && fitsCopyBuffer) return FileRoute::readAtOnce;
  if (headWritten && fitsCopyBuffer) return FileRoute::joinBuffered;
  if (wholeKnownBody && typeSet) return FileRoute::headThenTransfer;
  if (!headWritten) return FileRoute::sniffThenTransfer;
  return FileRoute::transfer;
}

// The head of a streamed file waits until the file has yielded this much
// through the ordinary path, so that its type can be sniffed; the kernel
// moves the rest.
inline constexpr std::int64_t bytesBeforeFileTransfer = 512;

// After a half-close, the time the peer has to read the answer before the
// close can reset it.
inline constexpr auto halfCloseWait = std::chrono::milliseconds(500);

}  // namespace site::sendPolicy
