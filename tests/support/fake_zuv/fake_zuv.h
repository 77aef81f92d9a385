// The fake Zuv server: a Zuv server (and a system manager) in the test's own
// process, for the tests of the protocol thread, the server checker and the
// system-manager client. Include this header and link zuv_fakezuv.
//
// What it is. FakeZuvServer listens on 127.0.0.1 and, where it can be bound,
// ::1, on ports chosen at run time. Each accepted connection gets the next
// number (from 0) and a reader thread of its own, which records every chunk
// the client sends with its steady-clock time, splits the stream into items
// (lines without CR LF, "TX1" + 325 bytes, "TX8" + 65 bytes; only this
// framing separates them, so speech bytes may hold CR and LF), and runs the
// connection's script. The fake links nothing of the program's own
// libraries: its encoders (answer lines, markers, speech packets, libgsm in
// WAV49 mode) are its own, so a misreading shared by the client and the fake
// cannot hide.
//
// How tests use it.
//   FakeZuvServer server;                        // before the client starts
//   server.SetScript(1, script);                 // ahead of the 2nd connect
//   ... point the client at 127.0.0.1:server.Port() ...
//   FakeConnection* c = server.WaitConnection(0, Millis(5000));
//   ASSERT_NE(c, nullptr);
//   auto ct = c->WaitItem(LineStartsWith("CT:"), Millis(5000), "login line");
//   c->SendAnswerLines("2014004", "<SV>2014004</SV><AL>OK</AL>");
//   c->WaitLine("RX0", Millis(1000));
//   c->SendMarker(5, "1\r\nTEST\r\n");
//   c->SendSpeechPcm(1, samples);  c->StartKeepAlives(Millis(100));
//   c->Close();  c->Reset();  c->GoSilent();
//   server.StopAccepting();  server.StartAccepting();
// Waits take a bound; a miss adds a GoogleTest failure that lists what did
// arrive (unless SetMissAddsFailure(false) switched that off for a program
// that reports misses itself), and returns nullptr / nullopt / false so the
// test can stop. Nothing
// sleeps: waits sleep on condition variables, timed sends on poll.
// A ConnectionScript (on_accept, on_item, on_peer_closed) runs on the
// connection's reader thread, so scripted answers also meet reconnects.
// LoginResponder is such a script for the whole handshake and login (and the
// checker's probes); FakeSystemManager is a listener that answers one request
// line by script; fake_zuv_lists builds the admin lists and login updates a
// test sends after their markers, and a client's 50-byte filler is an item
// of its own (ItemKind::Filler). Records (Items, Chunks, Sent, PeerClosed) stay readable
// until the server is destroyed; its destructor ends every connection and
// joins every thread. All descriptors are close-on-exec.
#pragma once

#include "tests/support/fake_zuv/fake_zuv_gsm.h"
#include "tests/support/fake_zuv/fake_zuv_lists.h"
#include "tests/support/fake_zuv/fake_zuv_login.h"
#include "tests/support/fake_zuv/fake_zuv_manager.h"
#include "tests/support/fake_zuv/fake_zuv_scenario.h"
#include "tests/support/fake_zuv/fake_zuv_server.h"
#include "tests/support/fake_zuv/fake_zuv_stream.h"
