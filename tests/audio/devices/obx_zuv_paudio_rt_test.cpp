// The device layer and the stream wrappers on the scripted PortAudio
// backend: which host APIs and devices make the lists, the listed names, the
// five lookups and their order, the failures of start-up, and the texts of
// the wrapped calls' failures.
#include "audio/devices/obx_zuv_paudio_rt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/obx_pa_backend.h"
#include "audio/devices/obx_portaudio.h"
#include "tests/support/pa_script/pa_script.h"

namespace {

using pascript::PaCall;
using pascript::PaScriptBackend;

// Serves the trace text of a failing lookup case, not a comparison. Each UTF-16 unit from 128 up
// becomes one '?', so a surrogate pair would give two.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// in and out are channel counts. A 0 keeps the device out of that direction's list, which is how
// the cases describe a playback-only or capture-only device.
struct DeviceSpec {
  const char* name;
  int in, out;
};
struct HostSpec {
  const char* name;
  PaHostApiTypeId type;
  std::vector<DeviceSpec> devices;
};

// Host APIs go in one after the other, each followed at once by its own devices, so PortAudio's
// device numbers run on across the hosts in the order of the spec. A host without devices is still
// registered and must be skipped by the code under test.
void Script(PaScriptBackend& pa, const std::vector<HostSpec>& hosts) {
  for (const HostSpec& h : hosts) {
    const int index = pa.AddHostApi(h.name, h.type);
    for (const DeviceSpec& d : h.devices) pa.AddDevice(index, d.name, d.in, d.out);
  }
}

TEST(ZuvAudioRTLists, HostApisDevicesAndListedNames) {
  struct Case {
    const char* what;
    std::vector<HostSpec> hosts;
    std::vector<std::u16string> inputs, outputs;
  };
  // Expected names are compared in order as well as in content. In the second case the first "USB"
  // has no input channel: the inputs hold a single "USB", which stays bare, while the outputs hold
  // two and number both, the first included.
  const Case cases[] = {
      {"repeated names numbered, a third name as it is",
       {{"ALSA", paALSA, {{"USB", 1, 2}, {"USB", 1, 2}, {"HDA", 2, 2}}}},
       {u"ALSA:USB {1}", u"ALSA:USB {2}", u"ALSA:HDA"},
       {u"ALSA:USB {1}", u"ALSA:USB {2}", u"ALSA:HDA"}},
      {"numbered per list: one twin has no input",
       {{"ALSA", paALSA, {{"USB", 0, 2}, {"USB", 1, 2}, {"Mic", 1, 0}}}},
       {u"ALSA:USB", u"ALSA:Mic"},
       {u"ALSA:USB {1}", u"ALSA:USB {2}"}},
      {"OSS and ALSA kept, other host APIs and empty ones skipped",
       {{"JACK Audio Connection Kit", paJACK, {{"system", 2, 2}}},
        {"OSS", paOSS, {{"/dev/dsp", 1, 1}}},
        {"ALSA", paALSA, {}},
        {"ALSA", paALSA, {{"default", 128, 128}}}},
       {u"OSS:/dev/dsp", u"ALSA:default"},
       {u"OSS:/dev/dsp", u"ALSA:default"}},
      {"the same device name under two host APIs is two names",
       {{"OSS", paOSS, {{"card", 1, 1}}}, {"ALSA", paALSA, {{"card", 1, 1}}}},
       {u"OSS:card", u"ALSA:card"},
       {u"OSS:card", u"ALSA:card"}},
      {"names decoded from UTF-8, blanks kept in the listed name",
       {{"ALSA", paALSA, {{"Caf\xC3\xA9 \xE2\x80\x94 out ", 0, 2}}}},
       {},
       {u"ALSA:Caf\u00E9 \u2014 out "}},
      {"no host API at all", {}, {}, {}},
      {"host names are case-sensitive",
       {{"alsa", paALSA, {{"x", 1, 1}}}, {"Oss", paOSS, {{"y", 1, 1}}}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of these three locals matters. They are destroyed in reverse, so the device layer
    // goes first and its termination still reaches the scripted backend, which must outlive both
    // the installation and the layer.
    PaScriptBackend pa;
    Script(pa, c.hosts);
    TZUVPaBackendInstall use(pa);
    TZUVAudioRT rt;
    EXPECT_EQ(rt.InitResult(), 0);
    EXPECT_EQ(rt.InputNames(), c.inputs);
    EXPECT_EQ(rt.OutputNames(), c.outputs);
    EXPECT_EQ(rt.InputCount(), static_cast<int32_t>(c.inputs.size()));
    EXPECT_EQ(rt.OutputCount(), static_cast<int32_t>(c.outputs.size()));
    // The -1 is asked for just where the list is empty, because "ALSA:default" is a listed name in
    // the case that mixes OSS and ALSA.
    if (c.inputs.empty()) {
      EXPECT_EQ(rt.ResolveInputDevice(u"ALSA:default"), -1);
      EXPECT_EQ(rt.FindInputDevice(u""), -1);
    }
    if (c.outputs.empty()) {
      EXPECT_EQ(rt.ResolveOutputDevice(u"ALSA:default"), -1);
    }
  }
}

TEST(ZuvAudioRTLists, RecordFieldsAndIndices) {
  PaScriptBackend pa;
  const int oss = pa.AddHostApi("OSS", paOSS);
  const int jack = pa.AddHostApi("JACK Audio Connection Kit", paJACK);
  const int alsa = pa.AddHostApi("ALSA", paALSA);
  pa.AddDevice(oss, "/dev/dsp", 1, 1);
  pa.AddDevice(jack, "system", 2, 2);
  // The bytes C2 A0 are U+00A0 in UTF-8. With the tab and the blank in front, the name has one
  // character of each kind that TrimmedName has to lose and DeviceName has to keep.
  pa.AddDevice(alsa, "\t USB Audio\xC2\xA0", 1, 0);
  TZUVPaBackendInstall use(pa);
  TZUVAudioRT rt;
  // Fatal on purpose: with fewer than two inputs the index below would read past the end of the
  // list.
  ASSERT_EQ(rt.InputCount(), 2);
  // The 1 is a position in the input list: OSS holds position 0, and the JACK device gets no entry
  // although it uses up PortAudio number 1.
  const TZUVAudioDevice& d = rt.InputDevices()[1];
  EXPECT_EQ(d.HostApiIndex, 2);
  EXPECT_EQ(d.HostApiDevice, 0);
  EXPECT_EQ(d.DeviceIndex, 2);  // PortAudio numbers the JACK device in between
  EXPECT_EQ(d.HostApiName, u"ALSA");
  EXPECT_EQ(d.DeviceName, u"\t USB Audio\u00A0");
  EXPECT_EQ(d.TrimmedName, u"USB Audio");
  EXPECT_EQ(d.FullName, u"ALSA:\t USB Audio\u00A0");
  // The device name is trimmed before it is joined to the host name. Trimming the joined text
  // instead would leave the tab and blank after the colon, since they are no longer at an end.
  EXPECT_EQ(d.FullTrimmedName, u"ALSA:USB Audio");
  EXPECT_EQ(d.ListedName, d.FullName);
  EXPECT_EQ(rt.OutputCount(), 1);
  EXPECT_EQ(rt.FindOutputDevice(u"OSS:/dev/dsp"), 0);
}

TEST(ZuvAudioRTLookup, EachStepFindsItsCase) {
  PaScriptBackend pa;
  const int alsa = pa.AddHostApi("ALSA", paALSA);
  pa.AddDevice(alsa, "card", 1, 1);                    // 0
  pa.AddDevice(alsa, " padded ", 1, 1);                // 1
  pa.AddDevice(alsa, "USB  Audio", 1, 1);              // 2: two spaces
  pa.AddDevice(alsa, " Head  Set ", 1, 1);             // 3
  pa.AddDevice(alsa, "HDA Intel - ALC892 Analog", 1, 1);  // 4
  TZUVPaBackendInstall use(pa);
  TZUVAudioRT rt;

  struct Case {
    const char16_t* name;
    // Ignored when index is -1: for those rows each of the five steps has to fail.
    TZUVDeviceLookup step;  // the first step that finds it
    int32_t index;
  };
  const Case cases[] = {
      {u"ALSA:card", dl_Exact, 0},
      {u"ALSA: padded ", dl_Exact, 1},
      {u"ALSA:card ", dl_Trimmed, 0},  // a trailing blank
      {u"ALSA:padded", dl_Trimmed, 1},
      {u"ALSA:USB Audio", dl_Collapsed, 2},   // one space for two
      {u"ALSA:USB   Audio", dl_Collapsed, 2},  // three for two
      {u"ALSA:Head Set ", dl_CollapsedTrimmed, 3},
      {u"ALSA:HDA Intel  ALC892 Analog", dl_Replaced, 4},  // two spaces for " - "
      {u"alsa:card", dl_Exact, -1},  // case-sensitive
      {u"ALSA:Card", dl_Exact, -1},
      {u"card", dl_Exact, -1},
  };
  // Listed in the order of the resolving. The comparisons with c.step below also need the
  // enumerators' values to rise in this order.
  const TZUVDeviceLookup steps[] = {dl_Exact, dl_Trimmed, dl_Collapsed, dl_CollapsedTrimmed,
                                    dl_Replaced};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name));
    // The lookup of its step finds it; no earlier step does (the trimmed
    // steps get the name trimmed first, as the resolving order does).
    for (TZUVDeviceLookup s : steps) {
      // The name is cut for dl_Trimmed alone, and just at its end: in "ALSA:card " the last
      // non-blank is at 8, so nine characters remain. The other steps get the name as written, so
      // "ALSA:Head Set " reaches dl_CollapsedTrimmed with its trailing blank.
      const bool trim = s == dl_Trimmed;
      const std::u16string given = trim ? std::u16string(c.name).substr(
                                              0, std::u16string(c.name).find_last_not_of(u' ') + 1)
                                        : std::u16string(c.name);
      const int32_t found = rt.FindOutputDevice(given, s);
      // Steps after the expected one are run but not judged, because a looser comparison may well
      // find the same device again.
      if (c.index < 0) {
        EXPECT_EQ(found, -1);
      } else if (s < c.step) {
        EXPECT_EQ(found, -1) << "step " << int(s);
      } else if (s == c.step) {
        EXPECT_EQ(found, c.index);
      }
    }
    // One expected index serves both directions because each scripted device has an input and an
    // output, which makes the two lists identical.
    EXPECT_EQ(rt.ResolveInputDevice(c.name), c.index);
    EXPECT_EQ(rt.ResolveOutputDevice(c.name), c.index);
  }
}

TEST(ZuvAudioRTLookup, FirstTrimDiffersForInputAndOutput) {
  // The output name's first trimming removes U+00A0 too, so the trimmed step
  // finds "A  B"; the input's keeps it, and the collapsed trimmed step finds
  // the earlier "A B" first.
  PaScriptBackend pa;
  const int alsa = pa.AddHostApi("ALSA", paALSA);
  // The single-spaced name has to come first. Collapsed, both names read alike and the first in
  // the list wins, so 0 tells the collapsed trimmed step from the trimmed one, which gives 1. In
  // the opposite order both calls would return 0 and show no difference.
  pa.AddDevice(alsa, "A B", 1, 1);
  pa.AddDevice(alsa, "A  B", 1, 1);
  TZUVPaBackendInstall use(pa);
  TZUVAudioRT rt;
  EXPECT_EQ(rt.ResolveOutputDevice(u"ALSA:A  B\u00A0"), 1);
  EXPECT_EQ(rt.ResolveInputDevice(u"ALSA:A  B\u00A0"), 0);
  // Control characters go in both.
  EXPECT_EQ(rt.ResolveOutputDevice(u"\tALSA:A  B\r\n"), 1);
  EXPECT_EQ(rt.ResolveInputDevice(u"\tALSA:A  B\r\n"), 1);
}

TEST(ZuvAudioRTLifetime, StartFailuresAndTermination) {
  {
    SCOPED_TRACE("initialisation fails: its code, no termination");
    PaScriptBackend pa;
    pa.SetResult(PaCall::Initialize, paInternalError, 1);
    TZUVPaBackendInstall use(pa);
    try {
      TZUVAudioRT rt;
      ADD_FAILURE() << "no exception";
    } catch (const EPortAudioException& e) {
      EXPECT_EQ(e.Code, paInternalError);
      EXPECT_EQ(e.Message(), "Internal PortAudio error");
    }
    // PortAudio wants Pa_Terminate just for a Pa_Initialize that succeeded, so a failed start must
    // not be paired with one.
    EXPECT_EQ(pa.CountCalls(PaCall::Terminate), 0);
  }
  {
    SCOPED_TRACE("an exception out of initialisation");
    PaScriptBackend pa;
    pa.ThrowOnInitialize();
    TZUVPaBackendInstall use(pa);
    // EPortAudioException has its own handler ahead of the general one, so an error with a
    // PortAudio code fails the test instead of being compared with the hint.
    try {
      TZUVAudioRT rt;
      ADD_FAILURE() << "no exception";
    } catch (const EPortAudioException&) {
      ADD_FAILURE() << "the hint is a plain exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(),
                "Here could be PulseAudio problem: you have to disable PulseAudio in "
                "/usr/share/alsa/alsa.conf.d");
    }
    EXPECT_EQ(pa.CountCalls(PaCall::Terminate), 0);
  }
  {
    SCOPED_TRACE("listing fails after a good start: terminated again");
    PaScriptBackend pa;
    pa.AddDevice(pa.AddHostApi("ALSA", paALSA), "x", 1, 1);
    pa.SetResult(PaCall::GetDeviceInfo, paInternalError, 1);
    TZUVPaBackendInstall use(pa);
    try {
      TZUVAudioRT rt;
      ADD_FAILURE() << "no exception";
    } catch (const EPortAudioException& e) {
      // PortAudio's device query answers with a pointer or null, not with a code. The scripted
      // paInternalError therefore does not come through, and the exception carries -9985, the code
      // expected for "Device unavailable" in the wrapper test.
      EXPECT_EQ(e.Code, -9985);
    }
    EXPECT_EQ(pa.InitializeCount(), 1);
    // C++ does not run the destructor of an object whose constructor threw, so the termination has
    // to happen on the way out of the constructor.
    EXPECT_EQ(pa.TerminateCount(), 1);
  }
  {
    SCOPED_TRACE("a good start: one termination at the end, lists rebuilt on demand");
    PaScriptBackend pa;
    const int alsa = pa.AddHostApi("ALSA", paALSA);
    pa.AddDevice(alsa, "x", 1, 1);
    TZUVPaBackendInstall use(pa);
    {
      TZUVAudioRT rt;
      EXPECT_EQ(rt.InitResult(), 0);
      // The lists are a snapshot taken at construction: the new device stays unseen until
      // BuildDeviceLists runs. It has no output channel, so the input count goes from 1 to 2 and
      // the output count stays at 1.
      pa.AddDevice(alsa, "y", 1, 0);
      EXPECT_EQ(rt.InputCount(), 1);
      rt.BuildDeviceLists();
      EXPECT_EQ(rt.InputCount(), 2);
      EXPECT_EQ(rt.OutputCount(), 1);
      EXPECT_EQ(pa.TerminateCount(), 0);
    }
    EXPECT_EQ(pa.TerminateCount(), 1);
  }
}

// Catches EPortAudioException alone; another type would leave through the caller. When nothing is
// raised, code keeps its former value, so a check of the code means something just together with a
// check of the text.
std::string ThrownText(const std::function<void()>& f, int32_t* code = nullptr) {
  try {
    f();
  } catch (const EPortAudioException& e) {
    if (code != nullptr) *code = e.Code;
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(ZuvPortAudioWrappers, FailureTexts) {
  PaScriptBackend pa;
  const int alsa = pa.AddHostApi("ALSA", paALSA);
  pa.AddDevice(alsa, "x", 1, 1);
  TZUVPaBackendInstall use(pa);
  PaStreamParameters out{0, 1, paInt16, 0.08, nullptr};

  // The host fields are scripted in each case but may show up in the text just for
  // paUnanticipatedHostError. The last case sets -16 and "busy" to prove that another code leaves
  // them out.
  struct Case {
    const char* what;
    PaError result;
    PaHostApiTypeId hostType;
    long hostCode;
    const char* hostText;
    double rate;
    const char* text;
  };
  // The script registers ALSA alone, so an error reported for paOSS has no host API name to look
  // up and the text falls back to the type's number, 7.
  const Case cases[] = {
      {"host error with its text", paUnanticipatedHostError, paALSA, -16,
       "Device or resource busy", 44100,
       "Unanticipated host error; ALSA: error -16: Device or resource busy"},
      {"host error without text", paUnanticipatedHostError, paALSA, -5, "", 44100,
       "Unanticipated host error; ALSA: error -5"},
      {"host error of an unlisted host API", paUnanticipatedHostError, paOSS, 3, "x", 8000,
       "Unanticipated host error; host API 7: error 3: x"},
      {"rate", paInvalidSampleRate, paALSA, 0, "", 7000, "Invalid sample rate: 7000"},
      {"fractional rate", paInvalidSampleRate, paALSA, 0, "", 44100.5,
       "Invalid sample rate: 44100.5"},
      {"any other code: the text alone", paInvalidChannelCount, paALSA, -16, "busy", 8000,
       "Invalid number of channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pa.SetHostError(c.hostType, c.hostCode, c.hostText);
    // Good for one call, so each case fails once and the regular open after the loop succeeds.
    pa.SetResult(PaCall::Open, c.result, 1);
    PaStream* stream = reinterpret_cast<PaStream*>(&out);  // must be emptied
    int32_t code = 0;
    EXPECT_EQ(ThrownText([&] { OpenPaStream(stream, nullptr, &out, c.rate, 320, paClipOff); },
                         &code),
              c.text);
    EXPECT_EQ(code, c.result);
    EXPECT_EQ(stream, nullptr);
  }

  int32_t code = 0;
  EXPECT_EQ(ThrownText([] { GetPaDeviceInfo(7); }, &code), "Device unavailable");
  EXPECT_EQ(code, -9985);
  EXPECT_EQ(ThrownText([] { GetPaStreamInfo(nullptr); }, &code), "Invalid device");
  EXPECT_EQ(code, -9996);
  // CreateFromCode is given nothing but the code, so the rate that OpenPaStream appends is missing
  // here.
  EXPECT_EQ(EPortAudioException::CreateFromCode(paInvalidSampleRate).Message(),
            "Invalid sample rate");
  EXPECT_EQ(PaErrorText(paOutputUnderflowed), "Output underflowed");

  // The good path hands out the stream and its record.
  PaStream* stream = nullptr;
  OpenPaStream(stream, nullptr, &out, 16000, 640, paClipOff | paDitherOff);
  ASSERT_NE(stream, nullptr);
  pa.SetStreamLatency(0, 0.125);
  EXPECT_NO_THROW(StartPaStream(stream));
  pa.SetResult(PaCall::Start, paStreamIsNotStopped, 1);
  EXPECT_EQ(ThrownText([&] { StartPaStream(stream); }, &code), "Stream is not stopped");
  EXPECT_EQ(code, paStreamIsNotStopped);
  EXPECT_EQ(GetPaStreamInfo(stream).sampleRate, 16000);
  pa.SetResult(PaCall::GetStreamInfo, paInternalError, 1);
  // The stream is valid this time, yet the outcome equals that for a null stream: the query yields
  // no record, and the scripted code is lost.
  EXPECT_EQ(ThrownText([&] { GetPaStreamInfo(stream); }, &code), "Invalid device");
  const std::vector<pascript::StreamRecord> streams = pa.Streams();
  // Six opens failed before the good one, so a single record also shows that failed opens leave
  // none behind.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].framesPerBuffer, 640u);
  EXPECT_EQ(streams[0].flags, paClipOff | paDitherOff);
  EXPECT_FALSE(streams[0].hasInput);
  EXPECT_EQ(streams[0].output.channelCount, 1);
  EXPECT_EQ(PaBackend().CloseStream(stream), paNoError);
}

// fd 2's identity, to see where standard error points.
std::pair<dev_t, ino_t> StderrIdentity() {
  struct stat st {};
  // The descriptor number stays 2 through a redirection. Device and inode belong to the file
  // behind it and change when it points elsewhere.
  fstat(2, &st);
  return {st.st_dev, st.st_ino};
}

TEST(StderrGuardThreaded, TwoDeviceLayersStartingAtOnceLeaveStderrAlone) {
  // The first start keeps standard error redirected for 10 ms, a second one
  // that begins meanwhile for 60 ms. Without one lock over redirect and
  // restore, the second would save the first's /dev/null and put it back
  // last, for good.
  PaScriptBackend pa;
  pa.AddDevice(pa.AddHostApi("ALSA", paALSA), "x", 1, 1);
  // The two delays are used up in order, one start each. The longer one belongs to the second
  // start, so that its restore would come last if the two could overlap.
  pa.SetDelay(PaCall::Initialize, std::chrono::milliseconds(10), 1);
  pa.SetDelay(PaCall::Initialize, std::chrono::milliseconds(60), 1);
  TZUVPaBackendInstall use(pa);
  const auto before = StderrIdentity();
  auto start = [] {
    TZUVAudioRT rt;
    EXPECT_EQ(rt.InputCount(), 1);
  };
  std::thread first(start);
  // Makes sure the first start is inside its initialisation before the second thread exists.
  // Without the wait either thread could take the first delay, or the two might not overlap.
  ASSERT_TRUE(pa.WaitEntered(PaCall::Initialize, 1, pascript::Millis(5000)));
  std::thread second(start);
  first.join();
  second.join();
  EXPECT_EQ(StderrIdentity(), before);
  EXPECT_EQ(pa.InitializeCount(), 2);
  EXPECT_EQ(pa.TerminateCount(), 2);

  // And many starts at once in two threads.
  std::vector<std::thread> threads;
  // Both delays are spent by now, so these 40 starts run at full speed and meet in no fixed order.
  // The threads use start by reference, which holds because they are joined before it goes out of
  // scope.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) start();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(StderrIdentity(), before);
}

}  // namespace
