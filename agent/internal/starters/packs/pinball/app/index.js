import { Link, Stack } from 'expo-router';
import { Pressable, StyleSheet, Text, View } from 'react-native';

import { tables } from '../tables';

export default function Tables() {
  return (
    <View style={styles.screen}>
      <Stack.Screen options={{ title: 'Pinball' }} />
      <Text style={styles.heading}>Pick a table</Text>
      {tables.map((t) => (
        <Link key={t.id} href={`/table/${t.id}`} asChild>
          <Pressable style={[styles.card, { backgroundColor: t.field, borderColor: t.bumper }]}>
            <Text style={styles.cardText}>{t.title}</Text>
          </Pressable>
        </Link>
      ))}
    </View>
  );
}

const styles = StyleSheet.create({
  screen: { flex: 1, padding: 24, gap: 16 },
  heading: { color: '#f5f3ff', fontSize: 22, fontWeight: '600' },
  card: { padding: 24, borderRadius: 16, borderWidth: 2 },
  cardText: { color: '#f5f3ff', fontSize: 18 },
});
