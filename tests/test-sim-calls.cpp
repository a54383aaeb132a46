// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated library's queries, its call log and its faults.

#include "sim-fixture.h"

namespace {

using namespace sim_test;

// Checks what the read-only queries of an input give back, then that the channel query orders its
// result by id and treats an empty result as success.
TEST (Queries, CropResolutionAndChannels)
{
  // The ids stand as 2, 0, 1 so that id order differs from file order. Input 2 has no crop, and
  // its unrotated sizes lack "main"; the two expected failures rest on these gaps.
  Device device (R"({"inputs": [
      {"id": 2, "resolution": {"": [2160, 3840], "main": [1080, 1920]},
       "resolution_unrotated": {"": [3840, 2160]}},
      {"id": 0, "crop": [1, 2, 3, 4]},
      {"id": 1}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) zero = open_input (0);
    guint32 x = 0, y = 0, w = 0, h = 0;
    EXPECT_TRUE (kiv_input_get_crop (zero, &x, &y, &w, &h, nullptr));
    EXPECT_EQ (std::vector<guint32> ({ x, y, w, h }), std::vector<guint32> ({ 1, 2, 3, 4 }));

    g_autoptr (KivInput) two = open_input (2);
    g_autoptr (GError) error = nullptr;
    EXPECT_FALSE (kiv_input_get_crop (two, &x, &y, &w, &h, &error));
    EXPECT_EQ (message_of (error), "Input 2 has no crop");

    EXPECT_TRUE (kiv_input_get_resolution (two, "main", &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (1080u, 1920u));
    // A null selector reads the same entry as "": 2160x3840 here, not the 1080x1920 of "main".
    EXPECT_TRUE (kiv_input_get_resolution (two, nullptr, &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (2160u, 3840u));
    EXPECT_TRUE (kiv_input_get_resolution_unrotated (two, "", &w, &h, nullptr));
    EXPECT_EQ (std::make_pair (w, h), std::make_pair (3840u, 2160u));
    // The crop failure still sits in error. GLib wants a null GError before the next call sets it,
    // and a stale message would be compared below.
    g_clear_error (&error);
    // A selector that is not listed fails even though the input has an entry for "", so there is
    // no fallback to the default size.
    EXPECT_FALSE (kiv_input_get_resolution_unrotated (two, "main", &w, &h, &error));
    EXPECT_EQ (message_of (error), "Unknown resolution selector 'main' on input 2");

    // The channels of the inputs, in id order, whatever the file order.
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    std::vector<guint32> ids;
    for (GList *l = channels; l; l = l->next)
      {
        g_autoptr (KivMap) info = kiv_channel_get_info (KIV_CHANNEL (l->data), nullptr);
        // 99 is no id of this device, so a missing "type.id" would show up in the compared list
        // instead of passing for input 0.
        ids.push_back (kiv_map_get_uint32 (info, "type.id", 99));
      }
    g_list_free_full (channels, g_object_unref);
    EXPECT_EQ (ids, std::vector<guint32> ({ 0, 1, 2 }));

    // Another query finds nothing, and that is no failure.
    g_autoptr (KivMap) other = map_from_text ("{'key': <'output'>}");
    g_clear_error (&error);
    // An empty GList is a null pointer, the same value that a failed query gives. Only the error
    // tells the two apart, which is why it was cleared just before.
    EXPECT_EQ (kiv_channel_get_filtered (other, &error), nullptr);
    EXPECT_EQ (error, nullptr);
  });
}

// Each call in the child must leave its line in the order made, failed calls included. The objects
// are released by hand, not by g_autoptr, so that the places of the two free lines are fixed.
TEST (CallLog, OneLinePerOperation)
{
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "channels": [1]})");
  in_child (device, [&] {
    KivSystem *system = kiv_system_new (nullptr);
    g_object_unref (kiv_system_get_info (system, nullptr));
    KivInput *input = open_input (1);
    // The keys are given as rate, b, a, while the log line expects a, b, rate: the log sorts a
    // map's keys, so its text does not depend on the order of insertion.
    g_autoptr (KivMap) settings = map_from_text (
        "{'rate': <30.0>, 'b': <uint32 1>, 'a': <(uint32 1, uint32 2)>}");
    EXPECT_TRUE (kiv_input_set_settings (input, settings, nullptr));
    // Input 1 has no resolution, so this fails, yet it is logged with its selector. The null
    // out-pointers and null error must be accepted too.
    EXPECT_FALSE (kiv_input_get_resolution (input, "main", nullptr, nullptr, nullptr));
    // No input 5 exists. The attempt is logged as "input_new 5", but with no object made there is
    // no "input_free 5" to match it.
    EXPECT_EQ (kiv_input_new (5, nullptr), nullptr);
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    g_object_unref (kiv_channel_get_info (KIV_CHANNEL (channels->data), nullptr));
    g_list_free_full (channels, g_object_unref);
    EXPECT_EQ (kiv_input_get_id (input), 1u);
    // The input goes before the system, giving "input_free 1" and then "system_free". Swapping the
    // two lines would change the expected log.
    g_object_unref (input);
    g_object_unref (system);
  });
  // The whole log is compared, so an extra line fails as well: releasing maps and channels must
  // log nothing.
  EXPECT_EQ (device.log (), std::vector<std::string> ({
                                "system_new",
                                "system_get_info",
                                "input_new 1",
                                "input_set_settings 1 {'a': <(uint32 1, uint32 2)>, "
                                "'b': <uint32 1>, 'rate': <30.0>}",
                                "input_get_resolution 1 'main'",
                                "input_new 5",
                                "channel_get_filtered {'key': <'input'>}",
                                "channel_get_info 1",
                                "input_get_id 1",
                                "input_free 1",
                                "system_free",
                            }));
}

// ---------------------------------------------------------------- faults

// Calls one operation on input 1 (or the system, or channel 1); true when it
// reported success.
using Call = std::function<bool (KivSystem *, KivInput *, GError **)>;

// One row of the table below. The name does double duty: it is the "op" of a fault in the device
// file and the key by which a test picks a row, so it must be the library's own name for the
// operation.
struct Operation {
  const char *name;
  Call call;
};

// Returns the first input channel as a reference that the caller must release, or null when the
// query fails or finds nothing.
KivChannel *first_channel (GError **error)
{
  g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
  GList *channels = kiv_channel_get_filtered (query, error);
  // The extra reference is taken before the list is freed; freeing the list drops the reference
  // that it holds on each channel.
  KivChannel *channel = channels ? KIV_CHANNEL (g_object_ref (channels->data)) : nullptr;
  g_list_free_full (channels, g_object_unref);
  return channel;
}

// A call of one of the input's map queries: whether it returned a map.
Call gets_map (KivMap *(*getter) (KivInput *, GError **))
{
  // The getter is captured by value, because the returned call outlives this function's parameter.
  return [getter] (KivSystem *, KivInput *input, GError **error) {
    g_autoptr (KivMap) map = getter (input, error);
    return map != nullptr;
  };
}

// A call of one of the resolution queries for the selector "main".
Call gets_resolution (gboolean (*getter) (KivInput *, const gchar *, guint32 *, guint32 *,
                                          GError **))
{
  return [getter] (KivSystem *, KivInput *input, GError **error) {
    // Only the return value matters here. The sizes are never read, so they may stay unset when
    // the getter fails.
    guint32 width, height;
    return getter (input, "main", &width, &height, error) != 0;
  };
}

// The table is built on first use and shared by the tests that loop over it. A row may rely on the
// state that capable_device and open_capable set up, but not on another row having run.
const std::vector<Operation> &operations ()
{
  static const std::vector<Operation> all = {
    { "system_new",
      [] (KivSystem *, KivInput *, GError **e) {
        // This is the second system in the process, after the one that open_capable made, so a
        // fault meant for this call needs "call": 2.
        g_autoptr (KivSystem) s = kiv_system_new (e);
        return s != nullptr;
      } },
    { "system_get_info",
      [] (KivSystem *s, KivInput *, GError **e) {
        g_autoptr (KivMap) m = kiv_system_get_info (s, e);
        return m != nullptr;
      } },
    { "system_wait_for_started",
      [] (KivSystem *s, KivInput *, GError **e) { return kiv_system_wait_for_started (s, e) != 0; } },
    { "channel_get_filtered",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivChannel) c = first_channel (e);
        return c != nullptr;
      } },
    { "channel_get_info",
      [] (KivSystem *, KivInput *, GError **e) {
        // The query's own error is dropped, so that e can only carry what kiv_channel_get_info
        // reports.
        g_autoptr (KivChannel) c = first_channel (nullptr);
        g_autoptr (KivMap) m = kiv_channel_get_info (c, e);
        return m != nullptr;
      } },
    { "input_new",
      [] (KivSystem *, KivInput *, GError **e) {
        g_autoptr (KivInput) i = kiv_input_new (1, e);
        return i != nullptr;
      } },
    { "input_get_info", gets_map (kiv_input_get_info) },
    { "input_get_settings", gets_map (kiv_input_get_settings) },
    { "input_get_rotation", gets_map (kiv_input_get_rotation) },
    { "input_get_palette", gets_map (kiv_input_get_palette) },
    { "input_get_event", gets_map (kiv_input_get_event) },
    { "input_set_settings",
      [] (KivSystem *, KivInput *i, GError **e) {
        g_autoptr (KivMap) m = map_from_text ("{'framerate': <12.0>}");
        return kiv_input_set_settings (i, m, e) != 0;
      } },
    { "input_set_palette",
      [] (KivSystem *, KivInput *i, GError **e) {
        g_autoptr (KivMap) m = map_from_text ("{'red': <uint32 0>}");
        return kiv_input_set_palette (i, m, e) != 0;
      } },
    { "input_start",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_start (i, e) != 0; } },
    { "input_stop",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_stop (i, e) != 0; } },
    { "input_wait_for_started",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_wait_for_started (i, e) != 0; } },
    { "input_get_event_fd",
      [] (KivSystem *, KivInput *i, GError **e) { return kiv_input_get_event_fd (i, e) >= 0; } },
    { "input_get_default_rotation",
      [] (KivSystem *, KivInput *i, GError **e) {
        // The getter returns the rotation itself, so success is recognised by the 90 that
        // capable_device gives. Changing the value there means changing it here.
        return kiv_input_get_default_rotation (i, e) == 90;
      } },
    { "input_get_crop",
      [] (KivSystem *, KivInput *i, GError **e) {
        guint32 x, y, w, h;
        return kiv_input_get_crop (i, &x, &y, &w, &h, e) != 0;
      } },
    { "input_get_resolution", gets_resolution (kiv_input_get_resolution) },
    { "input_get_resolution_unrotated", gets_resolution (kiv_input_get_resolution_unrotated) },
  };
  return all;
}

// Input 1 can do everything: it runs, crops, has resolutions, rotation 90
// and a pending event (written by the script at once).
std::string capable_device (const std::string &faults)
{
  // The faults are spliced in as raw JSON objects, separated by commas if there are several. An
  // empty string leaves "faults": [], a device on which nothing is made to fail.
  return R"({"inputs": [{"id": 1, "info": {"running": true}, "rotation": {"default": 90},
      "crop": [0, 0, 8, 8], "resolution": {"main": [8, 8]},
      "resolution_unrotated": {"main": [8, 8]},
      "events": [{"delay_ms": 0, "event": {"n": 1}}, {"delay_ms": 0, "event": {"n": 2}}]}],
      "faults": [)" + faults + "]}";
}

// Opens system and input 1, and makes the scripted events pending.
void open_capable (KivSystem **system, KivInput **input)
{
  *system = kiv_system_new (nullptr);
  *input = kiv_input_new (1, nullptr);
  // This counts as the first input_get_event_fd call. If the input could not be opened, the
  // descriptor is -1, which poll ignores: the wait then times out and returns 0, and the
  // expectation below reports it.
  int fd = *input ? kiv_input_get_event_fd (*input, nullptr) : -1;
  struct pollfd ready = { fd, POLLIN, 0 };
  // Waits up to five seconds for the descriptor to become readable, so that input_get_event does
  // not run before an event has arrived.
  EXPECT_EQ (poll (&ready, 1, 5000), 1);
}

// A call log that is not a regular file, or cannot be opened, never
// blocks or fails a call: the library says once that it cannot use it.
TEST (CallLog, ALogThatCannotBeUsedIsNamedOnce)
{
  Device device (kiv_test::example_device ("norv.json"));
  std::string fifo = device.dir () + "/log.fifo";
  // Nobody reads this FIFO, so a plain blocking open for writing would hang. The timeout of the
  // run below turns such a hang into a failure.
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
    { fifo, "not a regular file" },
    { device.dir (), "not a regular file" },
    { device.dir () + "/none/calls.log", "No such file or directory" },
  };
  for (const auto &[path, problem] : cases)
    {
      SCOPED_TRACE (path);
      kiv_test::RunOptions options;
      options.env = { { "KIV_SIM_LOG", path } };
      options.timeout_ms = 10000;
      kiv_test::Result result = kiv_test::run_tool (device, { "--list" }, options);
      EXPECT_EQ (result.status, 0);
      EXPECT_NE (result.out, "");
      // The comparison is exact, so a second warning from a later call in the same run would fail
      // it.
      EXPECT_EQ (result.err, "libkiv: cannot use the call log " + path + ": " + problem + "\n");
    }
}

TEST (Faults, EveryOperationCanFailWithMessageAndCode)
{
  for (const Operation &op : operations ())
    {
      SCOPED_TRACE (op.name);
      // Without a fault the operation succeeds; with one it fails.
      Device plain (capable_device (""));
      // Each half gets its own device and its own process, so neither call counts nor changes to
      // the device carry over from one operation to the next.
      in_child (plain, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        g_autoptr (GError) error = nullptr;
        EXPECT_TRUE (op.call (system, input, &error)) << message_of (error);
      });
      std::string fault = std::string (R"({"op": ")") + op.name +
                          R"(", "message": "boom", "code": 7})";
      // The operations that set up are made to fail on their second call.
      const std::string name = op.name;
      // open_capable calls each of these three once, and a fault on that call would break the
      // set-up instead. The text goes in before the closing brace: {"op": "input_new", "message":
      // "boom", "code": 7} becomes {"op": "input_new", "message": "boom", "code": 7, "call": 2}.
      if (name == "system_new" || name == "input_new" || name == "input_get_event_fd")
        fault.insert (fault.size () - 1, R"(, "call": 2)");
      Device faulty (capable_device (fault));
      in_child (faulty, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        g_autoptr (GError) error = nullptr;
        EXPECT_FALSE (op.call (system, input, &error));
        EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 7)) << message_of (error);
        EXPECT_EQ (message_of (error), "boom");
      });
      // A failed change leaves the device as it was.
      if (name == "input_set_settings")
        {
          // The text is compared byte for byte. A successful change rewrites the file in the
          // library's own layout, so even a rewrite with equal values would show.
          EXPECT_EQ (faulty.read (), capable_device (fault));
        }
    }
}

// Only the channel query can return its list with its error: "list" is
// refused on a fault of every other operation. A code may be as large as
// an int, 2147483647, and no larger.
TEST (Faults, TheListOnlyOnTheChannelQueryAndCodesUpToAnInt)
{
  for (const char *op : { "system_new", "channel_get_info", "input_new", "input_get_crop" })
    expect_refused ({ std::string (R"({"faults": [{"op": ")") + op + R"(", "list": true}]})",
                      ": faults[0].list: only channel_get_filtered returns a list" });
  // 2147483648 is one more than the largest int; the device below uses the largest itself and must
  // load.
  expect_refused ({ R"({"faults": [{"op": "input_new", "code": 2147483648}]})",
                    ": faults[0].code: too large" });
  Device device (R"({"inputs": [{"id": 0}],
      "faults": [{"op": "input_new", "code": 2147483647, "message": "gone"}]})");
  in_child (device, [&] {
    g_autoptr (GError) error = nullptr;
    // Input 0 exists, so a null result can only come from the fault.
    g_autoptr (KivInput) input = kiv_input_new (0, &error);
    EXPECT_EQ (input, nullptr);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 2147483647)) << message_of (error);
  });
}

TEST (Faults, ByInputAndByCall)
{
  // The first fault counts only calls on input 1, the second counts calls on either input.
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "faults": [
      {"op": "input_get_info", "input": 1, "call": 2, "message": "second on 1"},
      {"op": "input_get_settings", "call": 2}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) zero = open_input (0);
    g_autoptr (KivInput) one = open_input (1);
    // Calls on input 1 are counted apart from those on input 0.
    const std::pair<KivInput *, const char *> info_calls[] = {
      { zero, "" }, { one, "" }, { zero, "" }, { zero, "" }, { one, "second on 1" }, { one, "" },
    };
    // Input 1 is asked in the second, fifth and sixth entries. Its second call is the fifth entry,
    // which fails, and its third succeeds again, so a numbered fault strikes once. Counted over
    // both inputs, the second entry would have failed instead.
    for (const auto &[input, failure] : info_calls)
      {
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivMap) info = kiv_input_get_info (input, &error);
        EXPECT_EQ (info == nullptr, *failure != '\0');
        // An error that came along with a returned map would be caught here too, since the
        // expected text is then empty.
        EXPECT_EQ (error ? error->message : "", std::string (failure));
      }
    // Without "input" every call counts, and the message and code default.
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivMap) first = kiv_input_get_settings (zero, &error);
    EXPECT_NE (first, nullptr);
    // The first call was on input 0 and this one is on input 1, yet together they make two, so the
    // fault strikes here.
    g_autoptr (KivMap) second = kiv_input_get_settings (one, &error);
    EXPECT_EQ (second, nullptr);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 1));
    EXPECT_EQ (message_of (error), "simulated failure of input_get_settings");
    // The third call passes no error, because error still holds the failure of the second.
    g_autoptr (KivMap) third = kiv_input_get_settings (zero, nullptr);
    EXPECT_NE (third, nullptr);
  });
}

// With "error": false an operation reports failure but leaves the GError null, so a caller cannot
// count on a message after a failed call.
TEST (Faults, FailuresWithoutAnError)
{
  for (const char *name : { "input_get_crop", "input_get_resolution",
                            "input_get_resolution_unrotated", "input_wait_for_started",
                            "input_get_event", "channel_get_filtered" })
    {
      SCOPED_TRACE (name);
      Device device (capable_device (std::string (R"({"op": ")") + name +
                                     R"(", "error": false})"));
      in_child (device, [&] {
        KivSystem *system;
        KivInput *input;
        open_capable (&system, &input);
        // Marker values: if the failing crop query wrote to any of them, the sum checked at the
        // end would normally no longer be 4 * 5 = 20. For the other operations nothing touches
        // them.
        guint32 x = 5, y = 5, w = 5, h = 5;
        if (name == std::string ("input_get_crop"))
          {
            EXPECT_FALSE (kiv_input_get_crop (input, &x, &y, &w, &h, nullptr));
          }
        GError *error = nullptr;
        for (const Operation &op : operations ())
          {
            if (op.name == std::string (name))
              {
                // input_get_crop has already failed once by this point and must fail again, so a
                // fault without "call" is not used up by its first hit.
                EXPECT_FALSE (op.call (system, input, &error));
              }
          }
        EXPECT_EQ (error, nullptr) << message_of (error);
        EXPECT_EQ (x + y + w + h, 20u);  // the out-values stay untouched
      });
    }
}

// Follows each channel to its input as a program would, and checks that a channel that leads
// nowhere spoils only its own step.
TEST (Faults, ChannelsThatCannotBeFollowed)
{
  // Channel 7 names no input of this device. The file still loads and the query still lists the
  // channel; the failure comes only when the input is opened.
  Device device (R"({"inputs": [{"id": 0}, {"id": 1}], "channels": [0, 1, 7], "faults": [
      {"op": "channel_get_info", "input": 1, "message": "no info for 1"}]})");
  in_child (device, [&] {
    g_autoptr (KivMap) query = map_from_text ("{'key': <'input'>}");
    GList *channels = kiv_channel_get_filtered (query, nullptr);
    std::vector<std::string> seen;
    for (GList *l = channels; l; l = l->next)
      {
        g_autoptr (GError) error = nullptr;
        g_autoptr (KivMap) info = kiv_channel_get_info (KIV_CHANNEL (l->data), &error);
        if (!info)
          {
            seen.push_back (message_of (error));
            // Without a map there is no id to open, so the loop records the message and goes on
            // with the next channel.
            continue;
          }
        g_autoptr (KivInput) input = kiv_input_new (kiv_map_get_uint32 (info, "type.id", 99),
                                                    &error);
        seen.push_back (input ? "opened" : message_of (error));
      }
    g_list_free_full (channels, g_object_unref);
    // One entry for each channel in order: 0 opens, 1 fails at its info, and 7 gives its info but
    // has no input to open.
    EXPECT_EQ (seen, std::vector<std::string> ({ "opened", "no info for 1", "No such input: 7" }));
  });
}

} // namespace
