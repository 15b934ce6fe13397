import { Accelerometer } from 'expo-sensors';
import { StatusBar } from 'expo-status-bar';
import { useEffect, useRef, useState } from 'react';
import { Platform, Pressable, StyleSheet, Text, View, useWindowDimensions } from 'react-native';

import { PEMMY, TRACK, jump, newGame, points, step } from './game';

// How sharply the phone must tip back (in g between two readings a tenth
// of a second apart) to make Pemmy jump.
const TILT = 0.35;

export default function App() {
  const [game, setGame] = useState(newGame);
  const { width, height } = useWindowDimensions();
  const scale = Math.min((width - 32) / TRACK.width, (height - 140) / TRACK.height);
  const hop = () => setGame(jump);

  // One step a frame.
  useEffect(() => {
    let frame;
    const tick = () => {
      setGame((g) => step(g));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, []);

  // A tilt of the phone.
  const lastZ = useRef(null);
  useEffect(() => {
    Accelerometer.setUpdateInterval(100);
    const sub = Accelerometer.addListener(({ z }) => {
      if (lastZ.current !== null && lastZ.current - z > TILT) setGame(jump);
      lastZ.current = z;
    });
    return () => sub.remove();
  }, []);

  // The space bar or the up arrow in a browser.
  useEffect(() => {
    if (Platform.OS !== 'web') return undefined;
    const onKey = (e) => {
      if (e.code === 'Space' || e.code === 'ArrowUp') {
        e.preventDefault();
        setGame(jump);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const px = (v) => v * scale;
  return (
    <View style={styles.screen}>
      <StatusBar hidden />
      <Text style={styles.title}>Pemmy, Run!</Text>
      <Text style={styles.score}>Score: {points(game)}</Text>
      <Pressable onPressIn={hop} style={[styles.track, { width: px(TRACK.width), height: px(TRACK.height) }]}>
        <View style={[styles.ground, { top: px(TRACK.ground), height: px(TRACK.height - TRACK.ground) }]} />
        {game.blocks.map((b, i) => (
          <View
            key={i}
            style={[styles.block, { left: px(b.x), top: px(TRACK.ground - b.h), width: px(b.w), height: px(b.h) }]}
          />
        ))}
        <View
          style={[
            styles.pemmy,
            {
              left: px(PEMMY.x),
              top: px(game.y - PEMMY.size),
              width: px(PEMMY.size),
              height: px(PEMMY.size),
              borderRadius: px(PEMMY.size / 2),
            },
          ]}
        >
          <View style={[styles.eye, { left: px(PEMMY.size * 0.6), top: px(PEMMY.size * 0.3) }]} />
        </View>
        {game.over ? <Text style={styles.over}>Ouch! Tap to run again</Text> : null}
      </Pressable>
      <Text style={styles.hint}>Tap, press space or tilt your phone to jump.</Text>
    </View>
  );
}

const styles = StyleSheet.create({
  screen: { flex: 1, backgroundColor: '#1d1b2f', alignItems: 'center', justifyContent: 'center', gap: 8 },
  title: { color: '#f4f1ff', fontSize: 28, fontWeight: '700' },
  score: { color: '#f4f1ff', fontSize: 16 },
  track: { backgroundColor: '#2b2946', borderRadius: 12, overflow: 'hidden' },
  ground: { position: 'absolute', left: 0, right: 0, backgroundColor: '#45427a' },
  block: { position: 'absolute', backgroundColor: '#7ee0c3' },
  pemmy: { position: 'absolute', backgroundColor: '#ffb347' },
  eye: { position: 'absolute', width: 4, height: 4, backgroundColor: '#1d1b2f' },
  over: {
    position: 'absolute',
    top: '40%',
    left: 0,
    right: 0,
    textAlign: 'center',
    color: '#f4f1ff',
    fontSize: 22,
    fontWeight: '700',
  },
  hint: { color: '#f4f1ff', opacity: 0.7, fontSize: 14 },
});
