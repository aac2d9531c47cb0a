package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"

	jsonreader "v2ray.com/core/infra/conf/json"
)

func bytesReader(b []byte) io.Reader { return bytes.NewReader(b) }

// loadConfig reads the configuration file and returns it as the core's JSON loader wants it.
func loadConfig(path string) ([]byte, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	return translate(f)
}

// translate reads a configuration (comments allowed, as the core allows them) and rewrites the
// two things this core reads differently from the configuration the program writes: every
// routing rule needs "type": "field", and "quic" is not a sniffing protocol it knows.
func translate(r io.Reader) ([]byte, error) {
	// The comment-stripping reader returns (0, nil) whenever the caller's buffer has fewer
	// than 3 bytes free, so a reader that grows its buffer to the brim (io.ReadAll) spins
	// for ever. bytes.Buffer always offers at least 512 bytes.
	var text bytes.Buffer
	if _, err := text.ReadFrom(&jsonreader.Reader{Reader: r}); err != nil {
		return nil, err
	}
	dec := json.NewDecoder(&text)
	dec.UseNumber() // keeps ports and large numbers exactly as written
	var doc interface{}
	if err := dec.Decode(&doc); err != nil {
		return nil, fmt.Errorf("not valid JSON: %w", err)
	}
	if _, err := dec.Token(); err != io.EOF {
		return nil, errors.New("not valid JSON: more text after the configuration")
	}
	config, ok := doc.(map[string]interface{})
	if !ok {
		return nil, errors.New("the configuration is not a JSON object")
	}

	if routing, ok := config["routing"].(map[string]interface{}); ok {
		if rules, ok := routing["rules"].([]interface{}); ok {
			for _, rule := range rules {
				if rule, ok := rule.(map[string]interface{}); ok {
					rule["type"] = "field"
				}
			}
		}
	}
	if inbounds, ok := config["inbounds"].([]interface{}); ok {
		for _, in := range inbounds {
			in, ok := in.(map[string]interface{})
			if !ok {
				continue
			}
			sniffing, ok := in["sniffing"].(map[string]interface{})
			if !ok {
				continue
			}
			over, ok := sniffing["destOverride"].([]interface{})
			if !ok {
				continue
			}
			kept := make([]interface{}, 0, len(over))
			for _, p := range over {
				if p != "quic" {
					kept = append(kept, p)
				}
			}
			sniffing["destOverride"] = kept
		}
	}
	return json.Marshal(config)
}
