"""Worked cases of the link model: the reference the lab's test trusts."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_model as m  # noqa: E402

MS = 1_000_000
# 8 Mbit/s moves one byte a microsecond: a packet's wait is its bytes in µs.
ONE_BYTE_PER_US = 8_000_000


class DurationTexts(unittest.TestCase):
    def test_the_senders_durations(self):
        for text, ns in [("250ns", 250), ("1.093µs", 1093), ("43.380766ms", 43_380_766), ("5ms", 5 * MS),
                         ("1.002546579s", 1_002_546_579), ("2s", 2_000_000_000)]:
            self.assertEqual(m.parse_duration_ns(text), ns, text)

    def test_what_is_not_a_duration(self):
        for text in ["", "5", "1.5 ms", "-3ms", "1.0000000001s", "3min"]:
            with self.assertRaises(ValueError, msg=text):
                m.parse_duration_ns(text)

    def test_send_times_in_frame_order(self):
        lines = ["p-frame size is 1kB", "sending frame,1,187kB,1.093µs", "sending frame,2,10kB,43.380766ms",
                 "SUMMARY,frames=2"]
        self.assertEqual(m.sender_send_times(lines), [1093, 43_380_766])
        with self.assertRaises(ValueError):
            m.sender_send_times(["sending frame,2,10kB,1ms"])


class TokenBucket(unittest.TestCase):
    def test_a_burst_then_the_rate(self):
        # Three full packets of 1514 bytes; the bucket holds two.
        self.assertEqual(m.link_arrivals([0], [3 * 1448], ONE_BYTE_PER_US, burst_bytes=2 * 1514), [1514_000])

    def test_an_idle_link_sends_each_frame_at_once(self):
        self.assertEqual(m.link_arrivals([0, 10 * MS], [1448, 1448], ONE_BYTE_PER_US, burst_bytes=3028),
                         [0, 10 * MS])

    def test_a_backlog_is_cut_across_frames(self):
        # Two frames of 1000 bytes written together: the first packet carries
        # all of frame 1 and 448 bytes of frame 2 and waits 448 µs for the
        # bucket to hold its 1514 bytes; the rest (552 + 66) follows 618 µs later.
        self.assertEqual(m.link_arrivals([0, 0], [1000, 1000], ONE_BYTE_PER_US, burst_bytes=1066),
                         [448_000, 1066_000])

    def test_a_frame_written_late_waits_for_nothing_before_it(self):
        # The bucket refills while the link idles: the second frame finds it full.
        self.assertEqual(m.link_arrivals([0, 5 * MS], [3 * 1448, 1448], ONE_BYTE_PER_US, burst_bytes=1514),
                         [3028_000, 5 * MS])


class Player(unittest.TestCase):
    def test_classes_and_shown_times(self):
        # Period 20 ms, depth 1: slots at 0, 20, 40, 60 ms. Frame 3 comes 10 ms
        # after its slot; frame 4 arrives exactly at its slot (ONTIME).
        played = m.play([0, 10 * MS, 50 * MS, 60 * MS], 20 * MS, 1)
        self.assertEqual([p[0] for p in played], ["ONTIME", "ONTIME", "DELAYED", "ONTIME"])
        self.assertEqual([p[2] for p in played], [0, 20 * MS, 50 * MS, 60 * MS])
        self.assertEqual([p[3] for p in played], [0, 0, 10 * MS, 0])
        self.assertEqual(m.depth_for_zero_delayed([0, 10 * MS, 50 * MS, 60 * MS], 20 * MS), 2)

    def test_catching_up_after_a_stall(self):
        # Frames 3 to 5 arrive together at 100 ms: 3 is DELAYED by 60 ms, 4 and
        # 5 were there when the player reached them, 40 and 20 ms after their slots.
        played = m.play([0, 0, 100 * MS, 100 * MS, 100 * MS], 20 * MS, 1)
        self.assertEqual([(p[0], p[3]) for p in played],
                         [("ONTIME", 0), ("ONTIME", 0), ("DELAYED", 60 * MS), ("ONTIME", 40 * MS), ("ONTIME", 20 * MS)])

    def test_playout_starts_at_the_depth_th_arrival_or_where_told(self):
        self.assertEqual(m.play([0, 30 * MS, 31 * MS], 20 * MS, 2)[2][0], "ONTIME")  # slot 3 at 70 ms
        self.assertEqual(m.play([0, 30 * MS, 31 * MS], 20 * MS, 2, start_ns=0)[1][0], "DELAYED")
        self.assertEqual(m.play([0], 20 * MS, 2), [])


class Freezes(unittest.TestCase):
    def test_a_gap_against_the_mean_before_it(self):
        # 31 frames 33 ms apart, then one gap: the mean gap is 33 ms, so a
        # freeze is a gap of at least 183 ms.
        shown = [k * 33 * MS for k in range(31)]
        for gap, freezes in [(182 * MS, 0), (183 * MS, 1), (300 * MS, 1)]:
            self.assertEqual(m.freeze_count(shown + [shown[-1] + gap]), freezes, gap)

    def test_the_first_gap_is_never_a_freeze(self):
        self.assertEqual(m.freeze_count([0, 900 * MS, 933 * MS]), 0)


if __name__ == "__main__":
    unittest.main()
