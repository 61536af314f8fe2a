// Endpoints: small value objects over a shared device. A read endpoint cuts
// the device's bytes into lines; a write endpoint writes and flushes.
#pragma once

#include <cstdint>

#include "hlxpipe/device/HLXPipeIODevice.h"
#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TStr.h"

class HLXPIPE_API HLXPipeEndpoint : public HLXPipeBase {
 public:
  enum EndpointMode : int32_t { NoMode = 0, ReadMode = 1, WriteMode = 2 };

  HLXPipeEndpoint();  // no device, NoMode
  HLXPipeEndpoint(HLXPipeIODevice& device, EndpointMode mode);
  HLXPipeEndpoint(HLXPipeIODevice* device, EndpointMode mode);
  // A copy shares the device (one more reference) and copies the mode.
  HLXPipeEndpoint(const HLXPipeEndpoint& other);
  // Takes a reference on the source's device before letting go of its own,
  // so self-assignment never deletes the device; takes the source's mode.
  HLXPipeEndpoint& operator=(const HLXPipeEndpoint& other);
  // Releases the device reference (the last one deletes the device); does
  // not close the device.
  ~HLXPipeEndpoint() override;

  [[nodiscard]] HLXPipeIODevice* device() const;
  [[nodiscard]] EndpointMode mode() const;
  [[nodiscard]] bool isValid() const;  // a device is set
  [[nodiscard]] bool isOpen() const;   // a device is set and it is open
  // Closes the device for every endpoint that shares it; the endpoint keeps
  // its device and its reference.
  virtual void close();

  // Same device and same mode.
  bool operator==(const HLXPipeEndpoint& other) const;

  // An endpoint on HLXPipeFileFromFD(handle, mode): ReadMode when the read
  // bit is set (the reader starts at once), else WriteMode with the write
  // bit; with neither, an error is logged and the endpoint has no device.
  static HLXPipeEndpoint fromFD(void* handle, int32_t mode);

 private:
  struct Private;
  Private* d_;
};

class HLXPIPE_API HLXPipeReadEndpoint : public HLXPipeEndpoint {
 public:
  HLXPipeReadEndpoint(HLXPipeIODevice& device);
  HLXPipeReadEndpoint(HLXPipeIODevice* device = nullptr);
  // A copy shares the device and the maximum line size but starts with no
  // lines of its own.
  HLXPipeReadEndpoint(const HLXPipeReadEndpoint& other);
  // Assignment is the endpoint's: buffered lines are left as they were. From
  // another read endpoint it also takes the maximum line size.
  HLXPipeReadEndpoint& operator=(const HLXPipeReadEndpoint& other);
  HLXPipeReadEndpoint& operator=(const HLXPipeEndpoint& other);
  ~HLXPipeReadEndpoint() override;

  // The line queries drain the device first. Only complete lines (ended by
  // "\n", which is not part of the line) count; bytes after the last line
  // feed are kept back and joined with what follows. Once the device can
  // deliver nothing more, a kept-back tail becomes a last line.
  // Sum of the lengths of the buffered lines (line feeds not counted).
  int32_t bytesAvailable();
  // Every byte taken from the device so far, complete lines or not: a
  // reader whose count grows is receiving, even while a long line is still
  // on its way.
  [[nodiscard]] int64_t bytesTaken() const;
  bool canReadLine();
  // The oldest buffered line, removed; empty when there is none.
  TStr readLine();
  // All buffered lines joined by "\n" (none after the last); empties the list.
  TStr read();
  // Raw bytes straight from the device, bypassing (and not touching) lines.
  int32_t read(unsigned char* buffer, int32_t length);

  // Equal buffered lines in the same order, same device and mode.
  bool operator==(const HLXPipeReadEndpoint& other) const;

  // ---- input bounds
  // Nothing a peer sends can make an endpoint hold more than about
  // kMaxBytesAhead of complete lines plus one line being received.
  //
  // The longest line taken, in bytes, its "\n" not counted. A line that grows
  // past it is never held: its bytes are dropped as they arrive, up to and
  // including its "\n", and the line after it is cut as usual.
  static constexpr int32_t kDefaultMaxLineSize = 64 * 1024 * 1024;
  // The endpoint drains its device only while it holds fewer than
  // kMaxLinesAhead lines with content and fewer than kMaxBytesAhead bytes of
  // them: lines are taken one per poll pass, so holding more only stores a
  // flood that the sender should feel as a full pipe instead. A blank line
  // carries nothing and counts for neither; blank lines beyond
  // kMaxLinesAhead waiting at once are dropped.
  static constexpr int32_t kMaxLinesAhead = 256;
  static constexpr int32_t kMaxBytesAhead = 1024 * 1024;
  // Sets the longest line; values below 1 are taken as 1. A line already
  // being received that is longer than the new maximum is dropped as above.
  // Copies made from this endpoint take the maximum along.
  void setMaxLineSize(int32_t bytes);
  [[nodiscard]] int32_t maxLineSize() const;
  // How many lines were dropped for being longer than the maximum (counted
  // when the line passes it, before its "\n" has arrived).
  [[nodiscard]] int32_t overlongLines() const;

  // ---- what is held (the conduit's input budget)
  // Bytes held for this reader now: its lines, complete or not, and what
  // its device has queued and nobody has read yet.
  [[nodiscard]] int64_t heldBytes() const;
  // The bytes of the line being received (after the last "\n"); 0 while
  // none is, or while an overlong one is being dropped.
  [[nodiscard]] int32_t partialLineBytes() const;
  // Milliseconds since a byte last came from the device, or since the
  // conduit's input budget last kept the device from reading (the peer may
  // be sending meanwhile), or since the endpoint was made.
  [[nodiscard]] int64_t msSinceInput() const;
  // Frees every line held and every byte the device has queued, unread: the
  // connection is being dropped.
  void dropHeldInput();

  // A read endpoint on HLXPipeFileFromFD(handle, 17); its reader starts.
  static HLXPipeReadEndpoint fromFD(void* handle);

 protected:
  // Moves what the device has into the line list, until the list holds as
  // much as the input bounds allow.
  void bufferData();

 private:
  void drainAll(HLXPipeIODevice& device);

  struct Private;
  Private* rd_;
};

class HLXPIPE_API HLXPipeWriteEndpoint : public HLXPipeEndpoint {
 public:
  HLXPipeWriteEndpoint(HLXPipeIODevice& device);
  HLXPipeWriteEndpoint(HLXPipeIODevice* device = nullptr);
  HLXPipeWriteEndpoint(const HLXPipeWriteEndpoint& other) = default;
  HLXPipeWriteEndpoint& operator=(const HLXPipeWriteEndpoint& other) = default;
  HLXPipeWriteEndpoint& operator=(const HLXPipeEndpoint& other);
  ~HLXPipeWriteEndpoint() override = default;

  // True when open; otherwise the device's open(0); false with no device.
  bool open();
  // Writes the text up to its first zero byte, then flushes; returns the
  // bytes written (0 on failure or with no device).
  int32_t write(const TStr& text);
  int32_t write(const char* data, int32_t length);
  // Hands the device what it takes now without waiting for the reader: the
  // bytes taken (0 when the pipe is full), -1 on failure or with no device.
  int32_t writeSome(const char* data, int32_t length);
  // Waits up to ms for room (see HLXPipeIODevice::waitWritable); false with
  // no device.
  bool waitWritable(int32_t ms);

  bool operator==(const HLXPipeWriteEndpoint& other) const;

  // A write endpoint on HLXPipeFileFromFD(handle, 6); no reader thread.
  static HLXPipeWriteEndpoint fromFD(void* handle);
};
