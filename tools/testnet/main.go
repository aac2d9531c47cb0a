// velkora-testnet: the VPN servers of the tests and of the development backend, on one
// machine. It makes the server engines' configurations and the service's entries for them
// (one server of each kind the service hands out), and serves what stands around them: the
// camouflage site the REALITY servers borrow, the probe's /generate_204, a secure DNS server,
// a site and a UDP echo reached only through the servers, and in front of each server a
// forwarder that records the bytes on the wire and can delay or drop them.
//
//	velkora-testnet make DIR --xray FILE [--base PORT]
//	velkora-testnet serve DIR [--dns NAME=ADDR]...
//	velkora-testnet socks-udp SOCKS_ADDR TARGET TEXT
//	velkora-testnet leaks DIR NEEDLE...
//
// Everything listens on 127.0.0.x; run it inside a network namespace of the test's own.
package main

import (
	"fmt"
	"os"
)

func usage() {
	fmt.Fprintln(os.Stderr, `usage:
  velkora-testnet make DIR --xray FILE [--base PORT]   keys, certificates, configurations, entries
  velkora-testnet serve DIR [--dns NAME=ADDR]...       sites, probe, DNS, forwarders, control
  velkora-testnet socks-udp SOCKS_ADDR HOST:PORT TEXT  one datagram through a SOCKS5 proxy
  velkora-testnet leaks DIR NEEDLE...                  which needles the recorded bytes hold`)
	os.Exit(2)
}

func main() {
	if len(os.Args) < 3 {
		usage()
	}
	var err error
	switch os.Args[1] {
	case "make":
		err = runMake(os.Args[2:])
	case "serve":
		err = runServe(os.Args[2:])
	case "socks-udp":
		err = runSocksUDP(os.Args[2:])
	case "leaks":
		err = runLeaks(os.Args[2:])
	default:
		usage()
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "velkora-testnet:", err)
		os.Exit(1)
	}
}
