// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulated library's events: scripted, injected through the FIFO,
// read by every reader whole.

#include "sim-fixture.h"

namespace {

using namespace sim_test;

TEST (Events, ScriptedEventsBecomePendingAtTheirTime)
{
  Device device (R"({"inputs": [{"id": 1, "events": [
      {"delay_ms": 300, "event": {"type": "late"}},
      {"delay_ms": 100, "event": {"type": "rotation", "value": 90}},
      {"delay_ms": 100, "event": {"type": "same time", "size": [4, 3]}}]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    gint64 start = g_get_monotonic_time ();
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (kiv_input_get_event_fd (input, nullptr), fd);
    g_autoptr (KivInput) again = open_input (1);
    EXPECT_EQ (kiv_input_get_event_fd (again, nullptr), fd);

    EXPECT_EQ (poll_fd (fd, 0), 0);
    const char *expected[] = { "type: 'rotation'\nvalue: uint32 90\n",
                               "type: 'same time'\nsize: (uint32 4, uint32 3)\n",
                               "type: 'late'\n" };
    for (const char *text : expected)
      {
        EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
        g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
        EXPECT_EQ (dump (event), text) << message_of (error);
      }
    EXPECT_GE (elapsed_ms (start), 300);
    // Nothing pending: not readable, no hang-up, and a fetch fails.
    EXPECT_EQ (poll_fd (fd, 50), 0);
    g_autoptr (KivMap) none = kiv_input_get_event (input, &error);
    EXPECT_EQ (none, nullptr);
    EXPECT_TRUE (g_error_matches (error, KIV_ERROR, 2));
    EXPECT_EQ (message_of (error), "No event pending on input 1");
  });
}

// Each delay counts from the start of the script, not from the event
// before: two events of 600 ms come together, not the second at 1200 ms.
TEST (Events, DelaysCountFromTheScriptsStart)
{
  Device device (R"({"inputs": [{"id": 1, "events": [
      {"delay_ms": 600, "event": {"n": 1}}, {"delay_ms": 600, "event": {"n": 2}}]}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    gint64 start = g_get_monotonic_time ();
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    for (const char *text : { "n: uint32 1\n", "n: uint32 2\n" })
      {
        EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
        g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
        EXPECT_EQ (dump (event), text) << message_of (error);
        EXPECT_GE (elapsed_ms (start), 600);
      }
    EXPECT_LT (elapsed_ms (start), 1100);
  });
}

// An event goes to a reader as one line of at most 4095 bytes with its
// line break, the most that one write puts into a FIFO whole: a file's
// event of 4095 bytes as a line comes whole, one of 4096 is refused.
TEST (Events, AnEventOfTheLongestLineComesWhole)
{
  const std::string longest (4095 - std::string (R"({"s":""})").size (), 'x');
  Device device (R"({"inputs": [{"id": 1, "events": [{"delay_ms": 0, "event": {"s": ")" +
                 longest + "\"}}]}]}");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
    EXPECT_EQ (dump (event), "s: '" + longest + "'\n") << message_of (error);
  });
  expect_refused ({ R"({"inputs": [{"id": 1, "events": [{"delay_ms": 0, "event": {"s": ")" +
                      longest + "x\"}}]}]}",
                    ": inputs[0].events[0].event: longer than 4095 bytes as one line" });
}

// A fetch that a fault fails takes the pending event, as a library that
// failed to read it would: an event left pending would keep the descriptor
// readable, and a caller that polls again would spin.
TEST (Events, AFailedFetchTakesThePendingEvent)
{
  Device device (R"({"inputs": [{"id": 1, "events": [{"delay_ms": 0, "event": {"n": 1}},
                                                   {"delay_ms": 0, "event": {"n": 2}}]}],
      "faults": [{"op": "input_get_event", "call": 1, "error": false}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (1);
    g_autoptr (GError) error = nullptr;
    int fd = kiv_input_get_event_fd (input, &error);
    ASSERT_GE (fd, 0) << message_of (error);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    EXPECT_EQ (kiv_input_get_event (input, &error), nullptr);
    EXPECT_EQ (error, nullptr);
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
    EXPECT_EQ (dump (event), "n: uint32 2\n") << message_of (error);
    EXPECT_EQ (poll_fd (fd, 50), 0);
  });
}

// The FIFO that the only program waiting for events of input 0 registered.
std::string only_reader_fifo (const Device &device)
{
  std::string readers = device.path () + ".d/input0.readers";
  GDir *dir = g_dir_open (readers.c_str (), 0, nullptr);
  EXPECT_NE (dir, nullptr);
  const char *name = dir ? g_dir_read_name (dir) : nullptr;
  std::string fifo = readers + "/" + (name ? name : "(none)");
  EXPECT_EQ (dir ? g_dir_read_name (dir) : nullptr, nullptr) << "more than one reader";
  if (dir)
    g_dir_close (dir);
  return fifo;
}

// Writes text into the FIFO with as many writes as it takes.
void write_fifo (const std::string &fifo, const std::string &text)
{
  int fd = open (fifo.c_str (), O_WRONLY | O_CLOEXEC);
  ASSERT_GE (fd, 0) << fifo;
  for (size_t done = 0; done < text.size ();)
    {
      ssize_t written = write (fd, text.data () + done, text.size () - done);
      ASSERT_GT (written, 0);
      done += written;
    }
  close (fd);
}

// A partner that writes the parts into the FIFO, each with one write, 300
// ms apart.
pid_t write_in_parts (const std::string &fifo, const std::vector<std::string> &parts)
{
  return start_partner ([&] {
    int out = open (fifo.c_str (), O_WRONLY | O_NONBLOCK);
    ASSERT_GE (out, 0) << fifo;
    for (size_t i = 0; i < parts.size (); i++)
      {
        if (i > 0)
          g_usleep (300 * 1000);
        EXPECT_EQ (write (out, parts[i].data (), parts[i].size ()),
                   static_cast<ssize_t> (parts[i].size ()));
      }
    close (out);
  });
}

TEST (Events, InjectedThroughTheFifo)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    int fd = kiv_input_get_event_fd (input, nullptr);
    ASSERT_GE (fd, 0);
    std::string fifo = only_reader_fifo (device);
    expect_partner_ok (
        write_in_parts (fifo, { "{\"type\": \"injected\", \"ok\": true}\nnot json\n" }));

    EXPECT_EQ (poll_fd (fd, 1000), POLLIN);
    g_autoptr (KivMap) event = kiv_input_get_event (input, nullptr);
    EXPECT_EQ (dump (event), "type: 'injected'\nok: true\n");
    // The second line is still pending, though the writer has gone.
    EXPECT_EQ (poll_fd (fd, 0), POLLIN);
    g_autoptr (GError) error = nullptr;
    g_autoptr (KivMap) bad = kiv_input_get_event (input, &error);
    EXPECT_EQ (bad, nullptr);
    EXPECT_EQ (message_of (error).rfind ("Bad event on input 0: event: line 1, column", 0), 0u)
        << message_of (error);
    EXPECT_EQ (poll_fd (fd, 0), 0);

    // A line nested deeper than an event can be is refused before it is
    // parsed, not followed down until the stack runs out. It is longer than
    // the FIFO holds, so a writer of its own feeds it.
    pid_t deep = start_partner (
        [&] { write_fifo (fifo, "{\"a\": " + std::string (100000, '[') + "\n"); });
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (GError) deep_error = nullptr;
    g_autoptr (KivMap) refused = kiv_input_get_event (input, &deep_error);
    EXPECT_EQ (refused, nullptr);
    EXPECT_EQ (message_of (deep_error),
               "Bad event on input 0: event: line 1, column 8: nested deeper than 2 levels");
    expect_partner_ok (deep);

    // A line whose rest comes late is read whole once it has come; one whose
    // rest never comes fails once the rest has had its time.
    pid_t writer = write_in_parts (fifo, { "{\"n\": ", "1}\n{\"n\": 2}" });
    EXPECT_EQ (poll_fd (fd, 5000), POLLIN);
    g_autoptr (GError) late_error = nullptr;
    g_autoptr (KivMap) late = kiv_input_get_event (input, &late_error);
    EXPECT_EQ (dump (late), "n: uint32 1\n") << message_of (late_error);
    expect_partner_ok (writer);

    gint64 start = g_get_monotonic_time ();
    g_autoptr (KivMap) cut = kiv_input_get_event (input, &late_error);
    EXPECT_EQ (cut, nullptr);
    EXPECT_EQ (message_of (late_error), "Incomplete event on input 0: no line end");
    EXPECT_GE (elapsed_ms (start), 900);
  });
}

// Several processes wait on one input: each gets every event whole, and one
// that dies in the middle of a line takes nothing from the others.
TEST (Events, EveryReaderGetsEveryEventWhole)
{
  Device device (R"({"inputs": [{"id": 0}]})");
  const std::vector<std::string> events = { R"({"type": "rotation", "value": 90})",
                                            R"({"type": "second", "size": [4, 3]})",
                                            R"({"type": "third"})" };
  const char *expected[] = { "type: 'rotation'\nvalue: uint32 90\n",
                             "type: 'second'\nsize: (uint32 4, uint32 3)\n",
                             "type: 'third'\n" };
  int ready[2];
  ASSERT_EQ (pipe (ready), 0);
  // The child itself only sends the events, through the readers' FIFOs.
  in_child (device, [&] {
    std::vector<pid_t> readers;
    for (int i = 0; i < 4; i++)
      readers.push_back (start_partner ([&] {
        g_autoptr (KivInput) input = open_input (0);
        int fd = kiv_input_get_event_fd (input, nullptr);
        ASSERT_EQ (write (ready[1], "r", 1), 1);
        for (const char *text : expected)
          {
            EXPECT_EQ (poll_fd (fd, 10000), POLLIN);
            g_autoptr (GError) error = nullptr;
            g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
            EXPECT_EQ (dump (event), text) << message_of (error);
          }
      }));
    // One reader reads a few bytes of the first line and dies.
    pid_t careless = start_partner ([&] {
      g_autoptr (KivInput) input = open_input (0);
      int fd = kiv_input_get_event_fd (input, nullptr);
      ASSERT_EQ (write (ready[1], "r", 1), 1);
      char part[5];
      EXPECT_EQ (poll_fd (fd, 10000), POLLIN);
      EXPECT_EQ (read (fd, part, sizeof part), 5);
    });
    for (int i = 0; i < 5; i++)
      {
        char byte;
        ASSERT_EQ (read (ready[0], &byte, 1), 1);
      }
    ASSERT_TRUE (kiv_test::send_event (device, 0, events[0]));
    expect_partner_ok (careless);
    for (size_t i = 1; i < events.size (); i++)
      ASSERT_TRUE (kiv_test::send_event (device, 0, events[i]));
    for (pid_t pid : readers)
      expect_partner_ok (pid);
  });
  close (ready[0]);
  close (ready[1]);
}

// A library hands out the lowest free number, so 0 to a caller that started
// with standard input closed; KIV_SIM_EVENT_FD makes the simulator do so on
// request, and the descriptor it hands out still carries the events, also
// when it asks for the number that the FIFO has already.
TEST (Events, DescriptorMovedOnRequest)
{
  Device device (R"({"inputs": [{"id": 0, "events": [
      {"delay_ms": 0, "event": {"type": "moved"}}]}]})");
  // The number that the FIFO gets of itself, in a child as each below
  // (the pipe stays open until they have run, so that they have the same
  // descriptors free).
  int given[2];
  ASSERT_EQ (pipe (given), 0);
  in_child (device, [&] {
    g_autoptr (KivInput) input = open_input (0);
    int fd = kiv_input_get_event_fd (input, nullptr);
    EXPECT_EQ (write (given[1], &fd, sizeof fd), (ssize_t) sizeof fd);
  });
  int own = -1;
  ASSERT_EQ (read (given[0], &own, sizeof own), (ssize_t) sizeof own);
  ASSERT_GT (own, 2);

  for (int requested : { 0, own })
    {
      SCOPED_TRACE (requested);
      in_child (device, [&] {
        g_autoptr (KivInput) input = open_input (0);
        g_autoptr (GError) error = nullptr;
        ASSERT_EQ (kiv_input_get_event_fd (input, &error), requested) << message_of (error);
        EXPECT_EQ (kiv_input_get_event_fd (input, nullptr), requested);
        EXPECT_EQ (poll_fd (requested, 5000), POLLIN);
        g_autoptr (KivMap) event = kiv_input_get_event (input, &error);
        EXPECT_EQ (dump (event), "type: 'moved'\n") << message_of (error);
      }, { { "KIV_SIM_EVENT_FD", std::to_string (requested) } });
    }
  close (given[0]);
  close (given[1]);
}

} // namespace
