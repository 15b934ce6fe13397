import { Stack, useLocalSearchParams } from 'expo-router';
import { useEffect, useRef, useState } from 'react';
import { Pressable, StyleSheet, Text, View, useWindowDimensions } from 'react-native';

import { tableById } from '../../tables';

const BALL = 18;
const GRAVITY = 0.35;

// One table: the ball falls, bounces off the walls and the bumpers, and the
// flippers at the bottom send it back up while held.
export default function Table() {
  const { id } = useLocalSearchParams();
  const table = tableById(String(id));
  const { width } = useWindowDimensions();
  const fieldW = Math.min(width - 32, 420);
  const fieldH = fieldW * 1.5;
  const bumpers = [
    { x: fieldW * 0.3, y: fieldH * 0.3, r: 26 },
    { x: fieldW * 0.7, y: fieldH * 0.3, r: 26 },
    { x: fieldW * 0.5, y: fieldH * 0.5, r: 30 },
  ];
  const ball = useRef({ x: fieldW / 2, y: 40, vx: 2, vy: 0 });
  const flippers = useRef({ left: false, right: false });
  const [, setFrame] = useState(0);
  const [score, setScore] = useState(0);
  const [balls, setBalls] = useState(3);

  useEffect(() => {
    let raf;
    const tick = () => {
      const b = ball.current;
      b.vy += GRAVITY;
      b.x += b.vx;
      b.y += b.vy;
      if (b.x < BALL / 2 || b.x > fieldW - BALL / 2) {
        b.vx = -b.vx;
        b.x = Math.max(BALL / 2, Math.min(fieldW - BALL / 2, b.x));
      }
      if (b.y < BALL / 2) {
        b.vy = Math.abs(b.vy);
      }
      for (const p of bumpers) {
        const dx = b.x - p.x;
        const dy = b.y - p.y;
        const d = Math.hypot(dx, dy);
        if (d > 0 && d < p.r + BALL / 2) {
          const speed = Math.max(6, Math.hypot(b.vx, b.vy));
          b.vx = (dx / d) * speed;
          b.vy = (dy / d) * speed;
          b.x = p.x + (dx / d) * (p.r + BALL / 2);
          b.y = p.y + (dy / d) * (p.r + BALL / 2);
          setScore((s) => s + 100);
        }
      }
      const flipperY = fieldH - 40;
      if (b.y > flipperY && b.vy > 0) {
        const onLeft = b.x < fieldW / 2;
        if ((onLeft && flippers.current.left) || (!onLeft && flippers.current.right)) {
          b.vy = -14;
          b.vx += onLeft ? 2 : -2;
        }
      }
      if (b.y > fieldH + BALL) {
        setBalls((n) => Math.max(0, n - 1));
        ball.current = { x: fieldW / 2, y: 40, vx: 2 * (Math.random() > 0.5 ? 1 : -1), vy: 0 };
      }
      setFrame((f) => f + 1);
      raf = requestAnimationFrame(tick);
    };
    if (balls > 0) raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [balls, fieldW, fieldH]);

  const b = ball.current;
  const hold = (side, on) => () => {
    flippers.current[side] = on;
  };
  return (
    <View style={styles.screen}>
      <Stack.Screen options={{ title: table.title }} />
      <Text style={styles.score}>
        {score} points · {balls} {balls === 1 ? 'ball' : 'balls'} left
      </Text>
      <View style={[styles.field, { width: fieldW, height: fieldH, backgroundColor: table.field }]}>
        {bumpers.map((p, i) => (
          <View
            key={i}
            style={[
              styles.round,
              { left: p.x - p.r, top: p.y - p.r, width: p.r * 2, height: p.r * 2, backgroundColor: table.bumper },
            ]}
          />
        ))}
        {balls > 0 ? (
          <View
            style={[
              styles.round,
              { left: b.x - BALL / 2, top: b.y - BALL / 2, width: BALL, height: BALL, backgroundColor: table.ball },
            ]}
          />
        ) : (
          <Text style={styles.over}>Game over</Text>
        )}
      </View>
      <View style={styles.buttons}>
        <Pressable style={styles.button} onPressIn={hold('left', true)} onPressOut={hold('left', false)}>
          <Text style={styles.buttonText}>Left</Text>
        </Pressable>
        <Pressable style={styles.button} onPressIn={hold('right', true)} onPressOut={hold('right', false)}>
          <Text style={styles.buttonText}>Right</Text>
        </Pressable>
      </View>
      {balls === 0 ? (
        <Pressable
          style={styles.button}
          onPress={() => {
            setScore(0);
            setBalls(3);
          }}>
          <Text style={styles.buttonText}>Play again</Text>
        </Pressable>
      ) : null}
    </View>
  );
}

const styles = StyleSheet.create({
  screen: { flex: 1, alignItems: 'center', padding: 16, gap: 12 },
  score: { color: '#f5f3ff', fontSize: 16 },
  field: { borderRadius: 16, overflow: 'hidden' },
  round: { position: 'absolute', borderRadius: 999 },
  over: { color: '#f5f3ff', fontSize: 28, textAlign: 'center', marginTop: '60%' },
  buttons: { flexDirection: 'row', gap: 16 },
  button: { backgroundColor: '#2d325a', paddingVertical: 14, paddingHorizontal: 28, borderRadius: 12 },
  buttonText: { color: '#f5f3ff', fontSize: 18, fontWeight: '600' },
});
