package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
)

// The server kinds the service hands out, in the order of its list.
var kinds = []string{"tcp", "xhttp", "hysteria2"}

// Names only this network knows. The REALITY servers borrow the camouflage site's name; the
// probe and the site are reached by name through the servers, which alone know where they are.
const (
	camouflageName = "www.velkora.test"
	xhttpName      = "xh.velkora.test"
	hysteriaName   = "hy.velkora.test"
	probeName      = "probe.velkora.test"
	dohAddress     = "1.1.1.1"
)

// Layout is what make writes to DIR/testnet.json and serve reads back.
type Layout struct {
	Base       int               `json:"base"`
	Front      map[string]int    `json:"front"`      // the ports the entries name (forwarders)
	Server     map[string]int    `json:"server"`     // the server engines' own ports
	Source     map[string]string `json:"source"`     // the address each server's traffic leaves from
	Camouflage int               `json:"camouflage"` // the TLS site the REALITY servers borrow
	Probe      int               `json:"probe"`      // HTTPS /generate_204
	Site       int               `json:"site"`       // HTTP site and UDP echo
	Control    int               `json:"control"`    // HTTP: drop, restore, delay, stats
	DoH        int               `json:"doh"`        // HTTPS /dns-query
	UserID     string            `json:"userId"`
	Password   string            `json:"password"`
	ShortID    string            `json:"shortId"`
	PublicKey  string            `json:"publicKey"`
	// The pins of the servers' root and of the root the entries do not trust.
	CASha256      string `json:"caSha256"`
	OtherCASha256 string `json:"otherCaSha256"`
}

func newLayout(base int) Layout {
	l := Layout{Base: base, Front: map[string]int{}, Server: map[string]int{}, Source: map[string]string{}}
	for i, k := range kinds {
		l.Front[k] = base + i
		l.Server[k] = base + 10 + i
		l.Source[k] = fmt.Sprintf("127.0.0.%d", 2+i)
	}
	l.Camouflage = base + 5
	l.Probe = base + 6
	l.Site = base + 7
	l.Control = base + 8
	l.DoH = base + 9
	return l
}

// kindOf tells which server a connection to the site came through, by its source address.
func (l Layout) kindOf(addr string) string {
	for k, a := range l.Source {
		if a == addr {
			return k
		}
	}
	return "direct"
}

func readLayout(dir string) (Layout, error) {
	var l Layout
	b, err := os.ReadFile(filepath.Join(dir, "testnet.json"))
	if err != nil {
		return l, err
	}
	if err := json.Unmarshal(b, &l); err != nil {
		return l, fmt.Errorf("testnet.json: %w", err)
	}
	return l, nil
}

func writeJSON(path string, v any) error {
	b, err := json.MarshalIndent(v, "", " ")
	if err != nil {
		return err
	}
	return os.WriteFile(path, append(b, '\n'), 0o600)
}
