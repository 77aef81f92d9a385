// The Zuv server's client lists: the two line forms of a client entry (the
// tagged text line and the status-plus-TLV line), the list payloads after the
// list markers, the 32-entry record cache with the talker and messenger
// records, and the hand-over of the list to the engine through the play
// queue. The protocol thread owns one TZUVClientLists and its marker
// dispatcher calls the handlers; the command channel parses TLV lines with
// ParseClientLineTLV.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/containers/obx_zuv_client_rec.h"

class TAnsiUnicodeConverter;
class TZUVConnection;
class TZUVQueueFlat;

// Most entries a client list may hold: the talker index on the wire is 16-bit.
constexpr int32_t kZuvClientListMax = 65535;
// Entries of the record cache after a login.
constexpr int32_t kZuvRecordCacheSize = 32;

// ---- Line parsers. Stateless; the converter belongs to the calling thread.

// Decodes the status pair chars[0], chars[1] (hex digits of either case) into
// status, LO, muted, client type and UTF-8 flag. False, record untouched, for
// a non-hex character or a status or client type of 3.
bool DecodeClientStatus(const char* chars, TZUVClientRec& rec);

// Fills rec from a tagged text line (at most 30 fields; S, M, NN, CT, BC, CL,
// ON, ID, DS). Texts are blanked below 32, trimmed and converted from the
// server charset. A line without fields or not well formed empties the six
// texts and changes nothing else. Never raises.
void ParseClientLineText(const char* line, int32_t length, TZUVClientRec& rec,
                         TAnsiUnicodeConverter& converter);
void ParseClientLineText(const std::string& line, TZUVClientRec& rec,
                         TAnsiUnicodeConverter& converter);

// Fills rec from a TLV line: a status pair, then fields of a tag byte, a hex
// length header and the value (tags 2 ON, 3 BC, 4 DS, 5 NN, 6 CT, 8 ID; any
// other tag is skipped). Values are UTF-8 when the pair has bit 7, else in the
// converter's charset, else (converter nullptr) Latin-1; units below 32
// become blanks. Fields absent from the line keep their previous texts.
// Raises Exception "Data is too short", "Invalid status", "Invalid TLV" or
// "Invalid format client line" (a value longer than the rest of the line);
// the whole line is checked first, so a raised line leaves rec untouched.
void ParseClientLineTLV(const char* bytes, int32_t length, TZUVClientRec& rec,
                        TAnsiUnicodeConverter* converter);

// The first entry whose ID equals id exactly; nullptr for an empty id or
// list. The pointer lives until the list changes.
const TZUVClientRec* FindClientByKey(const std::vector<TZUVClientRec>& clients,
                                     const std::u16string& id);

// ---- The protocol's client list and record cache.

// Event types, as the protocol's events struct carries them. A record passed
// is a copy that carries the running sequence number.
using TZUVNotifyEvent = std::function<void()>;
using TZUVClientRecordEvent = std::function<void(const TZUVClientRec& rec)>;
using TZUVClientIndexRecordEvent = std::function<void(int32_t index, const TZUVClientRec& rec)>;

// The client list, the record cache, the talker and messenger records and
// their hand-over. Protocol thread only, except that arrays handed over
// through the play queue are read by the engine: an array once handed over
// never changes again (an edit works on a copy made at the start of the
// edit payload). Every handler reads its payload through the connection
// (ReadPayload* rules) and raises on a format or connection error.
class TZUVClientLists {
 public:
  // The three objects must outlive this one.
  TZUVClientLists(TZUVConnection& conn, TAnsiUnicodeConverter& converter,
                  TZUVQueueFlat& play_queue);
  TZUVClientLists(const TZUVClientLists&) = delete;
  TZUVClientLists& operator=(const TZUVClientLists&) = delete;

  // ---- Payload handlers, one per marker. A failed list (3, 0x82, 0x83)
  // leaves the previous list in place; a failed edit list keeps the edits
  // before the bad line. Nothing is handed over after a failure.

  void ReadClientListText();        // 3: 2 bytes, count, text lines
  void ReadClientListCount();       // 0x82: count only; zeroed entries
  void ReadClientListFull();        // 0x83: 2 bytes, count, TLV lines
  void ReadClientListDiff();        // 0x84: 2 bytes, count, edit lines
  void ReadTalkerRecord();          // 0x8e: one TLV line into the talker record
  void ReadMessengerRecord();       // 0x8f: one TLV line into the messenger record
  void StoreCachedRecord();         // 0x91: index header + TLV line into the cache
  void SelectTalkerFromCache();     // 0x92: index line
  void SelectMessengerFromCache();  // 0x93: index line

  // Puts the current list into the play queue as a QCMD_CLIENTSLIST record
  // and then calls OnClientListQueued. An older list that still waits in the
  // queue behind its head is replaced by this one (TZUVQueueFlat::
  // PutClientList), which needs no free slot. Otherwise a full queue refuses
  // it: no event, and the list stays current for the next hand-over. So does
  // a queue whose free slots are all reserved (SetReservedSlots).
  void QueueClientList();
  // Slots of the play queue the list must leave free: the protocol keeps one
  // for the play-stop it owes while a queued reception runs.
  void SetReservedSlots(int32_t n) { reserved_slots_ = n; }

  // ---- Cache operations.

  // The protocol's reset: no cache entries, both records invalid, both
  // cache indexes -1.
  void ClearRecordCache();
  // An accepted login: the cache holds 32 entries; added ones are cleared
  // and unset, those already there stay.
  void PrepareRecordCache();
  int32_t CacheSize() const { return static_cast<int32_t>(cache_.size()); }
  bool CacheEntrySet(int32_t index) const { return cache_.at(static_cast<size_t>(index)).Set; }
  const TZUVClientRec& CacheEntry(int32_t index) const {
    return cache_.at(static_cast<size_t>(index)).Rec;
  }

  // ---- Queries.

  // The current list (valid until the next handler runs).
  const std::vector<TZUVClientRec>& Clients() const { return *list_; }
  // The talker of a speech packet: with list format 0 or 3 (sef bits 0-1)
  // the entry at the 0-based index when it lies in the list; otherwise the
  // talker record when sef has a bit of 0x880 and the record is valid;
  // otherwise an empty record. Valid until the next handler runs.
  const TZUVClientRec& CurrentTalker(int32_t index, uint32_t sef) const;

  const TZUVClientRec& TalkerRecord() const { return talker_; }
  bool TalkerValid() const { return talker_valid_; }
  int32_t TalkerCacheIndex() const { return talker_cache_index_; }
  const TZUVClientRec& MessengerRecord() const { return messenger_; }
  bool MessengerValid() const { return messenger_valid_; }
  int32_t MessengerCacheIndex() const { return messenger_cache_index_; }
  // The running number of the record events raised so far.
  int32_t Sequence() const { return sequence_; }

  // The record-event switch: while off, the talker, messenger and cache
  // events are not raised and not counted.
  void SetRecordEvents(bool on) { record_events_ = on; }
  bool RecordEvents() const { return record_events_; }

  // ---- Events (set by the protocol thread from its events struct; unset
  // ones are skipped).
  TZUVNotifyEvent OnClientListQueued;
  TZUVClientIndexRecordEvent OnCacheRecordStored;
  TZUVClientIndexRecordEvent OnCacheTalker;
  TZUVClientIndexRecordEvent OnCacheMessenger;
  TZUVClientRecordEvent OnTalkerRecord;
  TZUVClientRecordEvent OnMessengerRecord;

 private:
  struct TCacheEntry {
    bool Set = false;
    TZUVClientRec Rec;
  };
  using TList = std::vector<TZUVClientRec>;

  // Makes list the current one (not yet handed over) and hands it over.
  void ReplaceAndQueue(std::shared_ptr<TList> list);
  // The cache index of a header line; raises when out of range.
  int32_t ReadCacheIndexLine(bool whole_line, const char*& rest, int32_t& rest_length);
  void ReadSelectedRecord(TZUVClientRec& rec, bool& valid, const TZUVClientRecordEvent& event);
  void SelectFromCache(TZUVClientRec& rec, bool& valid, int32_t& cache_index,
                       const TZUVClientIndexRecordEvent& event);
  // The next sequence number, when the switch is on and the event set.
  bool NextSequence(bool event_set);
  void ReadHeaderBytes();

  TZUVConnection& conn_;
  TAnsiUnicodeConverter& converter_;
  TZUVQueueFlat& play_queue_;
  // The current list. shared_ is set once it went into the play queue: from
  // then on the engine may read it, and it is only ever replaced.
  std::shared_ptr<TList> list_;
  bool shared_ = false;
  std::vector<TCacheEntry> cache_;
  TZUVClientRec talker_;
  TZUVClientRec messenger_;
  bool talker_valid_ = false;
  bool messenger_valid_ = false;
  int32_t talker_cache_index_ = -1;
  int32_t messenger_cache_index_ = -1;
  int32_t sequence_ = 0;
  bool record_events_ = false;
  int32_t reserved_slots_ = 0;
  std::string line_;  // scratch line, capacity kept between payloads
};
