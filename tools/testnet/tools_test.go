package main

import (
	"os"
	"path/filepath"
	"strings"
	"testing"
)

// The leak check is what the "nothing in the clear" tests rest on: it must find a needle
// as text and a UUID as its raw bytes, and must not pass on empty records.
func TestLeaks(t *testing.T) {
	id := "0b8f3c2e-6a1d-4e5f-9c7b-2d4e6f8a0b1c"
	raw := []byte{0x0b, 0x8f, 0x3c, 0x2e, 0x6a, 0x1d, 0x4e, 0x5f, 0x9c, 0x7b, 0x2d, 0x4e, 0x6f, 0x8a, 0x0b, 0x1c}
	cases := []struct {
		name    string
		records map[string][]byte
		needles []string
		fail    bool
	}{
		{"clean", map[string][]byte{"tcp": []byte("\x16\x03\x01 opaque bytes")}, []string{id, "secret.invalid"}, false},
		{"name as text", map[string][]byte{"xhttp": []byte("GET http://secret.invalid/ HTTP/1.1")}, []string{"secret.invalid"}, true},
		{"id as raw bytes", map[string][]byte{"tcp": append([]byte{0, 0}, raw...)}, []string{id}, true},
		{"id as text", map[string][]byte{"hysteria2": []byte("auth " + id)}, []string{id}, true},
		{"nothing recorded", map[string][]byte{}, []string{id}, true},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			dir := t.TempDir()
			for _, k := range kinds {
				if err := os.WriteFile(filepath.Join(dir, "record-"+k+".bin"), c.records[k], 0o600); err != nil {
					t.Fatal(err)
				}
			}
			err := runLeaks(append([]string{dir}, c.needles...))
			if (err != nil) != c.fail {
				t.Fatalf("runLeaks = %v, want failure %v", err, c.fail)
			}
		})
	}
}

func TestDNSFlags(t *testing.T) {
	d := dnsFlags{}
	for _, bad := range []string{"name", "=1.2.3.4", "name=not-an-address"} {
		if d.Set(bad) == nil {
			t.Errorf("Set(%q) accepted", bad)
		}
	}
	if err := d.Set("Site.Test=2.26.8.1"); err != nil || d["site.test."] != "2.26.8.1" {
		t.Errorf("Set: %v, %v", err, d)
	}
}

func TestStripSocksHeader(t *testing.T) {
	body, err := stripSocksHeader([]byte{0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90, 'h', 'i'})
	if err != nil || string(body) != "hi" {
		t.Errorf("IPv4 header: %q %v", body, err)
	}
	body, err = stripSocksHeader(append([]byte{0, 0, 0, 3, 4}, []byte("a.bc\x00\x50ok")...))
	if err != nil || string(body) != "ok" {
		t.Errorf("name header: %q %v", body, err)
	}
	if _, err := stripSocksHeader([]byte{0, 0, 0, 1, 1}); err == nil || !strings.Contains(err.Error(), "short") {
		t.Errorf("short header accepted: %v", err)
	}
}
