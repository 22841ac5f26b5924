#!/usr/bin/env bash
# 11-sensor-export.sh - writes the demo mailbox's very large message on
# standard output: a weather station's full-year export, a CSV attachment of
# about 4.4 MB. It is bigger than the default download limit
# (default_max_dkbytes, 4000 KB), so a new-mail check leaves it on the POP3
# server as a stub until it is opened. Made on the fly to keep the
# repository small; the content is the same on every run.
set -eu
cat <<'EOT'
Return-Path: <station7@telemetry.example>
From: Weather Station 7 <station7@telemetry.example>
To: Demo User <demo@localhost>
Subject: Full-year sensor export (CSV, 4.4 MB)
Date: Sat, 30 Nov 2024 23:59:00 +0000
Message-ID: <export-2024-station7@telemetry.example>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="exp-5e11"

--exp-5e11
Content-Type: text/plain; charset=us-ascii

Automatic export of station 7 (Lower Meadow), 1 Dec 2023 to 30 Nov 2024,
one reading every five minutes. Columns: time (UTC), temperature (C),
relative humidity (%), pressure (hPa), wind speed (m/s), wind direction.

--exp-5e11
Content-Type: text/csv; charset=us-ascii; name="station7-2024.csv"
Content-Disposition: attachment; filename="station7-2024.csv"
Content-Transfer-Encoding: 7bit

time,temp_c,rh_pct,pressure_hpa,wind_ms,wind_dir
EOT
# 366 days x 288 readings; a small Park-Miller generator keeps it the
# same under every awk.
awk 'BEGIN {
  split("31 31 29 31 30 31 30 31 31 30 31 30", ml, " ")
  split("N NE E SE S SW W NW", dirs, " ")
  x = 20241130; y = 2023; m = 12; d = 1; mi = 1
  for (day = 0; day < 366; day++) {
    for (s = 0; s < 288; s++) {
      x = (x * 16807) % 2147483647; r1 = x / 2147483647
      x = (x * 16807) % 2147483647; r2 = x / 2147483647
      season = -cos((day + 20) / 366 * 6.2832)
      hour = s / 12
      t = 10 + 8 * season + 4 * sin((hour - 9) / 24 * 6.2832) + 3 * (r1 - 0.5)
      printf "%04d-%02d-%02dT%02d:%02d:00Z,%.1f,%d,%.1f,%.1f,%s\n", y, m, d, int(hour), (s % 12) * 5, \
        t, 60 + int(35 * r2), 1013 + 12 * (r1 - r2), 6 * r2 * r2, dirs[1 + int(r1 * 8)]
    }
    d++
    if (d > ml[mi]) { d = 1; m++; mi++; if (m > 12) { m = 1; y++ } }
  }
}'
printf '\n--exp-5e11--\n'
